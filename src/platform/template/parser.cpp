// Recursive descent over the token list, one function per grammar rule, as in
// Go's text/template/parse. A private exception carries the first error out
// of the recursion to Parse, its one entry point.
//
// Variables are resolved here to slots of a per-template frame: a variable
// lives from its declaration to the {{end}} of the enclosing control
// structure, so scopes form a stack and a slot is the variable's depth in it.
#include "platform/template/parser.hpp"

#include <string>

#include "platform/template/lexer.hpp"
#include "platform/template/literals.hpp"
#include "platform/text/utf8.hpp"

namespace tmpl {

namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 200;

// Not derived from std::exception, so Parse needs a handler of its own for it, and its text
// arrives there complete with template name and line.
struct ParseError {
  std::string message;
};

using T = Token::Type;

bool isSpaceByte(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// Go's quoting of a token in messages: <keyword>, "text", or the first ten
// characters and "...".
std::string describe(const Token &t) {
  switch (t.type) {
  case T::kEOF:
    return "EOF";
  case T::kError:
    return t.message;
  case T::kBlock:
  case T::kBreak:
  case T::kContinue:
  case T::kDefine:
  case T::kElse:
  case T::kEnd:
  case T::kIf:
  case T::kNil:
  case T::kRange:
  case T::kTemplate:
  case T::kWith:
    return "<" + std::string(t.value) + ">";
  default:
    break;
  }
  std::string out;
  std::size_t n = 0;
  std::size_t i = 0;
  std::string_view v = t.value;
  while (i < v.size() && n < 10) {
    std::size_t w = 1;
    text::utf8::Decode(v, i, w);
    i += w;
    ++n;
  }
  std::string q;
  std::string shortText(v.substr(0, i));
  q += '"';
  for (char ch : shortText) {
    switch (ch) {
    case '"':
      q += "\\\"";
      break;
    case '\\':
      q += "\\\\";
      break;
    case '\n':
      q += "\\n";
      break;
    case '\t':
      q += "\\t";
      break;
    case '\r':
      q += "\\r";
      break;
    default:
      q += ch;
    }
  }
  q += '"';
  if (i < v.size())
    q += "...";
  return q;
}

// One object parses one text. `pos_` moves through a token list that does not change after
// construction, so references to tokens stay valid throughout. Text, names and constants are
// copied into the nodes, while the parser itself only views `name`, `text` and `funcs`, which must
// outlive it.
class Parser {
public:
  Parser(std::string_view name, std::string_view text, const FuncLookup &funcs)
      : name_(name), text_(text), funcs_(funcs), tokens_(Lex(text)) {}

  // Slot 0 belongs to "$", so the frame starts with one slot. Definitions met on the way go into
  // `trees_` as they close and the main tree follows last, which lets addTree settle a clash with
  // a definition of the same name.
  std::vector<Tree> Run() {
    Tree main;
    main.name = std::string(name_);
    main.parseName = main.name;
    vars_ = {"$"};
    maxSlots_ = 1;
    while (peek().type != T::kEOF) {
      if (peek().type == T::kLeftDelim) {
        // Telling a definition from an ordinary action takes a look past the "{{". If it is no
        // define, the position goes back so that textOrAction sees the delimiter itself. Since
        // action() has no case for define, one nested inside a control structure ends up as an
        // unexpected token.
        const std::size_t save = pos_;
        next();
        if (peekNonSpace().type == T::kDefine) {
          nextNonSpace();
          parseDefinition();
          continue;
        }
        pos_ = save;
      }
      NodePtr n;
      const Token &t = peekNonSpace();
      const int kind = textOrAction(n);
      // At the top level no control structure is open that an {{end}} or {{else}} could belong to.
      if (kind == kEndNode || kind == kElseNode)
        errorAt(t, std::string("unexpected ") + (kind == kEndNode ? "{{end}}" : "{{else}}"));
      main.root.push_back(std::move(n));
    }
    main.slots = maxSlots_;
    main.endLine = lastLine();
    addTree(std::move(main));
    return std::move(trees_);
  }

private:
  static constexpr int kNormal = 0;
  static constexpr int kEndNode = 1;
  static constexpr int kElseNode = 2;

  // --- tokens ---

  const Token &peek() const { return tokens_[pos_]; }
  // The position stays put on EOF, and an error token throws, so `pos_` never runs past the last
  // token and repeated calls at the end keep returning EOF.
  const Token &next() {
    const Token &t = tokens_[pos_];
    if (t.type != T::kEOF && t.type != T::kError)
      ++pos_;
    else if (t.type == T::kError)
      fail(t);
    return t;
  }
  // Really moves past the spaces, unlike peek(). Code that must still see a space as a separator
  // has to save `pos_` first or call peek().
  const Token &peekNonSpace() {
    while (tokens_[pos_].type == T::kSpace)
      ++pos_;
    if (tokens_[pos_].type == T::kError)
      fail(tokens_[pos_]);
    return tokens_[pos_];
  }
  const Token &nextNonSpace() {
    peekNonSpace();
    return next();
  }

  int lastLine() const {
    int line = 1;
    for (char ch : text_)
      if (ch == '\n')
        ++line;
    return line;
  }

  // The column counts bytes from 0 after the last newline before the token: in "ab\ncd" the 'd'
  // has offset 4, the newline is at 2, and the column is 1. Offset 0 is handled apart because off
  // - 1 would wrap round and search the whole text.
  Pos posOf(const Token &t) const {
    Pos p;
    p.offset = t.offset;
    p.line = t.line;
    const auto off = static_cast<std::size_t>(t.offset);
    const std::size_t nl = off == 0 ? std::string_view::npos : text_.rfind('\n', off - 1);
    p.col = static_cast<int>(nl == std::string_view::npos ? off : off - nl - 1);
    return p;
  }

  [[noreturn]] void errorAtLine(int line, const std::string &message) {
    throw ParseError{"template: " + std::string(name_) + ":" + std::to_string(line) + ": " +
                     message};
  }
  [[noreturn]] void errorAt(const Token &t, const std::string &message) {
    errorAtLine(t.line, message);
  }
  // Reports a lexer error. When the action began on another line than the error, that line is
  // named too, since an action left open may only be noticed far below its start.
  [[noreturn]] void fail(const Token &t) {
    std::string extra;
    if (actionLine_ != 0 && actionLine_ != t.line)
      extra = " in action started at " + std::string(name_) + ":" + std::to_string(actionLine_);
    errorAt(t, t.message + extra);
  }
  [[noreturn]] void unexpected(const Token &t, const std::string &context) {
    if (t.type == T::kError)
      fail(t);
    errorAt(t, "unexpected " + describe(t) + " in " + context);
  }
  const Token &expect(T type, const std::string &context) {
    const Token &t = nextNonSpace();
    if (t.type != type)
      unexpected(t, context);
    return t;
  }

  // Counts the actions, pipelines and else-if links open at once, and gives the level back when
  // the scope ends. Each parenthesis opens a pipeline, so deep "(((" is bounded as well as nested
  // {{if}}.
  struct DepthGuard {
    Parser &p;
    const Token &at;
    DepthGuard(Parser &parser, const Token &t) : p(parser), at(t) {
      if (++p.depth_ > kMaxDepth)
        p.errorAt(at, "max expression depth exceeded");
    }
    ~DepthGuard() { --p.depth_; }
  };

  // --- trees ---

  void addTree(Tree tree) {
    for (Tree &t : trees_) {
      if (t.name == tree.name) {
        if (IsEmptyTree(t.root)) {
          t = std::move(tree);
          return;
        }
        if (!IsEmptyTree(tree.root))
          errorAtLine(1, "template: multiple definition of template \"" + tree.name + "\"");
        return;
      }
    }
    trees_.push_back(std::move(tree));
  }

  // A nested tree (define or block) has its own variables.
  struct TreeScope {
    Parser &p;
    std::vector<std::string> vars;
    int maxSlots;
    int actionLine;
    int rangeDepth;
    explicit TreeScope(Parser &parser)
        : p(parser), vars(std::move(parser.vars_)), maxSlots(parser.maxSlots_),
          actionLine(parser.actionLine_), rangeDepth(parser.rangeDepth_) {
      p.vars_ = {"$"};
      p.maxSlots_ = 1;
      p.rangeDepth_ = 0;
    }
    ~TreeScope() {
      p.vars_ = std::move(vars);
      p.maxSlots_ = maxSlots;
      p.actionLine_ = actionLine;
      p.rangeDepth_ = rangeDepth;
    }
  };

  // parseDefinition: {{define "name"}} itemList {{end}}
  void parseDefinition() {
    const std::string context = "define clause";
    const Token &nameTok = nextNonSpace();
    if (nameTok.type != T::kString && nameTok.type != T::kRawString)
      unexpected(nameTok, context);
    std::string name;
    if (!Unquote(nameTok.value, name))
      errorAt(nameTok, "invalid syntax");
    expect(T::kRightDelim, context);
    TreeScope scope(*this);
    Tree tree;
    tree.name = name;
    tree.parseName = std::string(name_);
    const int end = itemList(tree.root);
    // itemList has already consumed the whole {{end}} or {{else}}, so peek() is the token after
    // it, here and for `endLine`.
    if (end != kEndNode)
      errorAt(peek(), "unexpected {{else}} in " + context);
    tree.slots = maxSlots_;
    tree.endLine = peek().line;
    addTree(std::move(tree));
  }

  // itemList: textOrAction* up to {{end}} or {{else}}; returns which.
  int itemList(NodeList &list) {
    while (peekNonSpace().type != T::kEOF) {
      NodePtr n;
      const int kind = textOrAction(n);
      if (kind != kNormal)
        return kind;
      list.push_back(std::move(n));
    }
    errorAt(peek(), "unexpected EOF");
  }

  // textOrAction: text | action
  int textOrAction(NodePtr &out) {
    const Token &t = nextNonSpace();
    if (t.type == T::kText) {
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::kText;
      n->pos = posOf(t);
      n->text = std::string(t.value);
      out = std::move(n);
      return kNormal;
    }
    if (t.type == T::kLeftDelim) {
      // Saved and restored because actions nest: once an inner {{if}} is done, errors refer to the
      // outer action again.
      const int saved = actionLine_;
      actionLine_ = t.line;
      const int kind = action(out);
      actionLine_ = saved;
      return kind;
    }
    unexpected(t, "input");
  }

  // action: control | pipeline, after "{{".
  int action(NodePtr &out) {
    const Token &t = nextNonSpace();
    DepthGuard guard(*this, t);
    switch (t.type) {
    case T::kBlock:
      out = blockControl();
      return kNormal;
    case T::kBreak:
    case T::kContinue: {
      // break and continue: only inside the body of a range.
      const std::string word(t.value);
      if (rangeDepth_ == 0)
        errorAt(t, "{{" + word + "}} outside {{range}}");
      expect(T::kRightDelim, "{{" + word + "}}");
      auto n = std::make_shared<Node>();
      n->kind = t.type == T::kBreak ? Node::Kind::kBreak : Node::Kind::kContinue;
      n->pos = posOf(t);
      out = std::move(n);
      return kNormal;
    }
    case T::kElse:
      elseControl();
      return kElseNode;
    case T::kEnd:
      expect(T::kRightDelim, "end");
      return kEndNode;
    case T::kIf:
      out = control(Node::Kind::kIf, "if", t);
      return kNormal;
    case T::kRange:
      out = control(Node::Kind::kRange, "range", t);
      return kNormal;
    case T::kTemplate:
      out = templateControl();
      return kNormal;
    case T::kWith:
      out = control(Node::Kind::kWith, "with", t);
      return kNormal;
    default:
      break;
    }
    // The token read belongs to the pipeline, so it is given back. Tokens that can start no
    // operand, a stray define among them, are then refused in pipeline().
    --pos_;
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kAction;
    n->pos = posOf(peek());
    // Variables declared here persist until the enclosing {{end}}.
    n->pipe = pipeline("command");
    out = std::move(n);
    return kNormal;
  }

  // else: "{{else}}", or "{{else if" / "{{else with" left pending.
  void elseControl() {
    const Token &t = peekNonSpace();
    if (t.type == T::kIf || t.type == T::kWith)
      return;
    expect(T::kRightDelim, "else");
  }

  // control: pipeline "}}" itemList ("{{else}}" itemList)? "{{end}}"
  NodePtr control(Node::Kind kind, const std::string &context, const Token &keyword) {
    const std::size_t depth = vars_.size();
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->pos = posOf(keyword);
    n->pipe = pipeline(context);
    if (kind == Node::Kind::kRange)
      ++rangeDepth_;
    // The range depth is raised for the body alone: a {{break}} in the else list of a range
    // belongs to an outer range, or is refused if there is none.
    int end = itemList(n->list);
    if (kind == Node::Kind::kRange)
      --rangeDepth_;
    if (end == kElseNode) {
      const Token &t = peekNonSpace();
      if (kind == Node::Kind::kIf && t.type == T::kIf) {
        // {{else if b}} is {{else}}{{if b}}…{{end}}{{end}}: the inner {{end}} is shared.
        const Token &kw = next();
        DepthGuard guard(*this, kw);
        // The inner control() reads up to and including the shared {{end}}, so none is looked for
        // here. Every further link recurses once more with its guard still held, which makes long
        // chains count towards the depth limit.
        n->elseList.push_back(control(Node::Kind::kIf, "if", kw));
      } else if (kind == Node::Kind::kWith && t.type == T::kWith) {
        const Token &kw = next();
        DepthGuard guard(*this, kw);
        n->elseList.push_back(control(Node::Kind::kWith, "with", kw));
      } else {
        end = itemList(n->elseList);
        if (end != kEndNode)
          errorAt(peek(), "expected end; found {{else}}");
      }
    }
    vars_.resize(depth);
    return n;
  }

  std::string templateName(const Token &t, const std::string &context) {
    if (t.type != T::kString && t.type != T::kRawString)
      unexpected(t, context);
    std::string name;
    if (!Unquote(t.value, name))
      errorAt(t, "invalid syntax");
    return name;
  }

  // template: "template" name pipeline?
  NodePtr templateControl() {
    const std::string context = "template clause";
    const Token &t = nextNonSpace();
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kTemplate;
    n->pos = posOf(t);
    n->name = templateName(t, context);
    // Without an argument `pipe` stays unset. pipeline() consumes the closing delimiter itself, so
    // only this other branch has to step over it.
    if (peekNonSpace().type != T::kRightDelim) {
      n->pipe = pipeline(context);
    } else {
      next();
    }
    return n;
  }

  // block: "block" name pipeline "}}" itemList "{{end}}", a define and a call.
  NodePtr blockControl() {
    const std::string context = "block clause";
    const Token &t = nextNonSpace();
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kTemplate;
    n->pos = posOf(t);
    n->name = templateName(t, context);
    // Parsed before the scope below is opened: the argument may use the variables around the
    // block, whereas the body sees just "$" and what it declares itself.
    n->pipe = pipeline(context);
    TreeScope scope(*this);
    Tree tree;
    tree.name = n->name;
    tree.parseName = std::string(name_);
    const int end = itemList(tree.root);
    if (end != kEndNode)
      errorAt(peek(), "unexpected {{else}} in " + context);
    tree.slots = maxSlots_;
    tree.endLine = peek().line;
    addTree(std::move(tree));
    return n;
  }

  // Slots freed at an {{end}} are used again, so the frame needs the greatest depth reached, not
  // the number of declarations. With $a at the top, $b inside an {{if}} and $c after it, the slots
  // are 1, 2 and 2, and three slots suffice, "$" included.
  int declare(const std::string &name) {
    vars_.push_back(name);
    const int slot = static_cast<int>(vars_.size()) - 1;
    if (slot + 1 > maxSlots_)
      maxSlots_ = slot + 1;
    return slot;
  }

  // Searches from the innermost declaration outwards, so a redeclared name hides the earlier one
  // until its scope ends.
  int useVar(const Token &t, const std::string &name) {
    for (std::size_t i = vars_.size(); i-- > 0;)
      if (vars_[i] == name)
        return static_cast<int>(i);
    errorAt(t, "undefined variable \"" + name + "\"");
  }

  // pipeline: declarations? command ('|' command)*, up to "}}" (or ")").
  std::shared_ptr<const Pipe> pipeline(const std::string &context, T end = T::kRightDelim) {
    auto pipe = std::make_shared<Pipe>();
    const Token &first = peekNonSpace();
    DepthGuard guard(*this, first);
    pipe->pos = posOf(first);
    std::vector<std::string> pending; // declared once the pipeline is parsed
    std::vector<const Token *> pendingTok;
    bool declaring = false;
    // Declarations: "$x :=", "$x =", or "$i, $e :=" in range.
    while (peekNonSpace().type == T::kVariable) {
      const std::size_t save = pos_;
      const Token &v = next();
      const Token &after = peekNonSpace();
      if (after.type == T::kAssign || after.type == T::kDeclare) {
        next();
        pipe->isAssign = after.type == T::kAssign;
        pending.emplace_back(v.value);
        pendingTok.push_back(&v);
        declaring = true;
        break;
      }
      // In "$i, $e := .X" the first comma finds one pending name and the loop goes round for the
      // second. A comma after the second name finds two and is refused, as is any comma outside
      // range.
      if (after.type == T::kChar && after.value == ",") {
        next();
        pending.emplace_back(v.value);
        pendingTok.push_back(&v);
        if (context == "range" && pending.size() < 2) {
          const T k = peekNonSpace().type;
          if (k == T::kVariable || k == T::kRightDelim || k == T::kRightParen)
            continue;
          errorAt(v, "range can only initialize variables");
        }
        errorAt(v, "too many declarations in " + context);
      }
      // The variable is an operand, not a declaration. Going back before it also brings back the
      // space after it, which command() needs to separate the next argument.
      pos_ = save;
      break;
    }
    if (!pending.empty() && !declaring)
      errorAt(peek(), "missing := after variables in " + context);
    for (;;) {
      const Token &t = nextNonSpace();
      if (t.type == end) {
        if (pipe->cmds.empty())
          errorAt(t, "missing value for " + context);
        // A later stage must be something that can take the previous result, so `1 | 2` is refused
        // as stage 2. args[0] exists because command() refuses an empty command.
        for (std::size_t i = 1; i < pipe->cmds.size(); ++i) {
          const Arg::Kind k = pipe->cmds[i].args[0].kind;
          if (k == Arg::Kind::kConst || k == Arg::Kind::kDot || k == Arg::Kind::kNil)
            errorAt(t, "non executable command in pipeline stage " + std::to_string(i + 1));
        }
        break;
      }
      switch (t.type) {
      case T::kBool:
      case T::kCharConstant:
      case T::kDot:
      case T::kField:
      case T::kIdentifier:
      case T::kNumber:
      case T::kNil:
      case T::kRawString:
      case T::kString:
      case T::kVariable:
      case T::kLeftParen:
        --pos_;
        pipe->cmds.push_back(command());
        break;
      default:
        unexpected(t, context);
      }
    }
    // The declared names come into scope after their own pipeline.
    for (std::size_t i = 0; i < pending.size(); ++i) {
      pipe->declNames.push_back(pending[i]);
      pipe->declSlots.push_back(pipe->isAssign ? useVar(*pendingTok[i], pending[i])
                                               : declare(pending[i]));
    }
    return pipe;
  }

  // command: operand (space operand)*
  Command command() {
    Command cmd;
    cmd.pos = posOf(peekNonSpace());
    for (;;) {
      peekNonSpace();
      Arg a;
      if (operand(a))
        cmd.args.push_back(std::move(a));
      const Token &t = next();
      if (t.type == T::kSpace)
        continue;
      if (t.type == T::kRightDelim || t.type == T::kRightParen) {
        --pos_;
      } else if (t.type != T::kPipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd.args.empty())
      errorAt(peek(), "empty command");
    return cmd;
  }

  // operand: term .Field*
  bool operand(Arg &out) {
    const Token &start = peek();
    if (!term(out))
      return false;
    if (peek().type != T::kField)
      return true;
    std::vector<std::string> more;
    while (peek().type == T::kField)
      more.emplace_back(next().value.substr(1));
    // Fields and variables simply take the further names. A parenthesized pipeline becomes a chain
    // on its result, and a constant, nil or dot cannot be followed by a field.
    switch (out.kind) {
    case Arg::Kind::kField:
    case Arg::Kind::kVariable:
      for (auto &f : more)
        out.fields.push_back(std::move(f));
      return true;
    case Arg::Kind::kConst:
    case Arg::Kind::kNil:
    case Arg::Kind::kDot:
      errorAt(start, "unexpected . after term \"" + ToString(out) + "\"");
    case Arg::Kind::kPipe:
      out.kind = Arg::Kind::kChain;
      out.fields = std::move(more);
      return true;
    case Arg::Kind::kFunc:
    case Arg::Kind::kChain: {
      // f.Field: the function's result, then the fields.
      auto pipe = std::make_shared<Pipe>();
      pipe->pos = out.pos;
      Command cmd;
      cmd.pos = out.pos;
      const Pos p = out.pos;
      // `out` is moved into the new command before being reset, and its position was copied first,
      // so the chain still points at the function's name.
      cmd.args.push_back(std::move(out));
      pipe->cmds.push_back(std::move(cmd));
      out = Arg{};
      out.kind = Arg::Kind::kChain;
      out.pos = p;
      out.pipe = std::move(pipe);
      out.fields = std::move(more);
      return true;
    }
    }
    return true;
  }

  // term: literal | function | variable | '(' pipeline ')' | .Field | '.'
  bool term(Arg &a) {
    const Token &t = nextNonSpace();
    a.pos = posOf(t);
    switch (t.type) {
    case T::kIdentifier: {
      const std::string name(t.value);
      // Names are looked up while parsing, so an unknown function fails the whole parse even in a
      // branch that would not run.
      auto ref = funcs_(name);
      if (!ref)
        errorAt(t, "function \"" + name + "\" not defined");
      a.kind = Arg::Kind::kFunc;
      a.name = name;
      a.builtin = ref->builtin;
      a.func = ref->func;
      return true;
    }
    case T::kDot:
      a.kind = Arg::Kind::kDot;
      return true;
    case T::kNil:
      a.kind = Arg::Kind::kNil;
      return true;
    case T::kVariable:
      a.kind = Arg::Kind::kVariable;
      a.name = std::string(t.value);
      a.slot = useVar(t, a.name);
      return true;
    case T::kField:
      a.kind = Arg::Kind::kField;
      // The token's text includes the leading dot, which is cut off here: ".Name" is stored as
      // "Name".
      a.fields.emplace_back(t.value.substr(1));
      return true;
    case T::kBool:
      a.kind = Arg::Kind::kConst;
      a.constant = Value(t.value == "true");
      return true;
    case T::kCharConstant: {
      std::string s;
      char32_t r = 0;
      if (!Unquote(t.value, s, &r))
        errorAt(t, "malformed character constant: " + std::string(t.value));
      a.kind = Arg::Kind::kConst;
      // A character constant is an integer, so 'a' is 97. `name` keeps the spelling from the
      // source.
      a.constant = Value(static_cast<std::int64_t>(r));
      a.name = std::string(t.value);
      return true;
    }
    case T::kNumber: {
      std::string why;
      if (!ParseNumber(t.value, a.constant, why))
        errorAt(t, why);
      a.kind = Arg::Kind::kConst;
      a.name = std::string(t.value);
      return true;
    }
    case T::kString:
    case T::kRawString: {
      std::string s;
      if (!Unquote(t.value, s))
        errorAt(t, "invalid syntax");
      a.kind = Arg::Kind::kConst;
      a.constant = Value(std::move(s));
      a.name = std::string(t.value);
      return true;
    }
    case T::kLeftParen:
      a.kind = Arg::Kind::kPipe;
      a.pipe = pipeline("parenthesized pipeline", T::kRightParen);
      return true;
    default:
      --pos_;
      return false;
    }
  }

  std::string_view name_;
  std::string_view text_;
  const FuncLookup &funcs_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int actionLine_ = 0;
  int rangeDepth_ = 0;
  std::vector<std::string> vars_;
  int maxSlots_ = 1;
  std::vector<Tree> trees_;
};

} // namespace

// An empty list counts as empty, and so does text made of white space alone. Any other node, even
// an action that prints nothing, gives the tree content, and addTree relies on this to choose
// between trees of one name.
bool IsEmptyTree(const NodeList &list) {
  for (const NodePtr &n : list) {
    if (n->kind != Node::Kind::kText)
      return false;
    for (char ch : n->text)
      if (!isSpaceByte(ch) && ch != '\v' && ch != '\f')
        return false;
  }
  return true;
}

// Either all trees come back or just the first error, since the trees gathered so far are
// discarded with the parser. The second handler turns library exceptions, such as a failed
// allocation, into the same kind of result.
base::Result<std::vector<Tree>> Parse(std::string_view name, std::string_view text,
                                      const FuncLookup &funcs) {
  try {
    Parser p(name, text, funcs);
    return p.Run();
  } catch (const ParseError &e) {
    return base::Fail(e.message);
  } catch (const std::exception &e) {
    return base::Fail("template: " + std::string(name) + ": " + e.what());
  }
}

} // namespace tmpl
