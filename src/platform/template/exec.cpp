// A tree-walking interpreter over escaped templates. Variables live in one
// value stack per run, addressed by frame base plus the slot the parser gave
// them; function arguments are gathered on a second stack, so a render
// allocates little beyond its output. A private exception carries the first
// error to Execute, the one entry point.
#include "platform/template/exec.hpp"

#include <exception>
#include <span>
#include <vector>

#include "platform/template/funcs.hpp"
#include "platform/template/sanitizers.hpp"

namespace tmpl {

namespace {

// The message already holds the template, the place and the cause, so Execute returns it
// unchanged, while other exceptions get a prefix there.
struct ExecError {
  std::string message;
};

// field returns references, so "no value" needs an object that outlives the call.
const Value kNil;

// One object serves one run. call sets up a frame and walks the statements; walkNode evaluates
// their pipes through evalPipeline and evalCommand and prints through emit. An error leaves
// stack_, args_, cur_ and depth_ as they stand, which does no harm because the object ends with
// the run.
class Exec {
public:
  Exec(std::string &out, const Value &data, const Compiled *embedPage)
      : out_(out), data_(data), embedPage_(embedPage) {
    stack_.reserve(64);
    args_.reserve(32);
  }

  void Run(const Compiled &t, const Value &dot) { call(t, dot, Pos{}, nullptr); }

private:
  [[noreturn]] void errorAt(const Pos &pos, const std::string &node, const std::string &message) {
    // Node text beyond 20 bytes is cut and marked with "...". The function never returns, which
    // lets field and evalCommand end a case with it and give no value.
    std::string context = node;
    if (context.size() > 20)
      context = context.substr(0, 20) + "...";
    std::string loc = cur_ ? cur_->parseName : std::string();
    loc += ":" + std::to_string(pos.line) + ":" + std::to_string(pos.col);
    throw ExecError{"template: " + loc + ": executing \"" + (cur_ ? cur_->name : "") + "\" at <" +
                    context + ">: " + message};
  }

  // Runs `t` with `dot` in a frame of its own; `caller` names the call in
  // errors ("template \"x\"", or the function that made it).
  void call(const Compiled &t, const Value &dot, const Pos &pos, const char *caller) {
    // Each template call also recurses in C++, so a template that calls itself without end has to
    // be stopped before the native stack runs out.
    if (depth_ >= kMaxExecDepth)
      errorAt(pos, caller ? caller : "template \"" + t.name + "\"",
              "exceeded maximum template depth (" + std::to_string(kMaxExecDepth) + ")");
    ++depth_;
    const Compiled *saved = cur_;
    cur_ = &t;
    // The frame is the `slots` values from base on, and slot 0 holds the dot the template was
    // called with. resize may move the storage, so `dot` must not refer into stack_; the callers
    // pass a local copy or data_.
    const std::size_t base = stack_.size();
    stack_.resize(base + static_cast<std::size_t>(t.slots));
    stack_[base] = dot;
    (void)walk(t.root, dot, base);
    stack_.resize(base);
    cur_ = saved;
    --depth_;
  }

  // How a statement list ended: normally, or at a break or continue that the
  // nearest range takes.
  enum class Flow : std::uint8_t { kNormal, kBreak, kContinue };

  // The first break or continue ends the list and passes up through if and with to walkRange. call
  // ignores the result, so neither crosses a template call.
  Flow walk(const NodeList &list, const Value &dot, std::size_t base) {
    for (const NodePtr &n : list)
      if (const Flow f = walkNode(*n, dot, base); f != Flow::kNormal)
        return f;
    return Flow::kNormal;
  }

  Flow walkNode(const Node &n, const Value &dot, std::size_t base) {
    switch (n.kind) {
    case Node::Kind::kText:
      out_ += n.text;
      return Flow::kNormal;
    case Node::Kind::kAction: {
      // A lone operand is printed without a copy: emit runs no template code, so a pointer into
      // stack_ or the data stays valid. borrow refuses assignments, which the test on declSlots
      // below keeps from printing.
      if (const Value *v = borrow(dot, *n.pipe, base)) {
        emit(n, *v);
        return Flow::kNormal;
      }
      const Value v = evalPipeline(dot, *n.pipe, base);
      if (n.pipe->declSlots.empty())
        emit(n, v);
      return Flow::kNormal;
    }
    case Node::Kind::kIf: {
      bool truth = false;
      if (const Value *v = borrow(dot, *n.pipe, base))
        truth = v->Truth();
      else
        truth = evalPipeline(dot, *n.pipe, base).Truth();
      return walk(truth ? n.list : n.elseList, dot, base);
    }
    case Node::Kind::kWith: {
      // Unlike in if, the value becomes the dot of a body that may assign variables or grow
      // stack_, so it is held as a copy. The else branch keeps the outer dot.
      const Value v = evalPipeline(dot, *n.pipe, base);
      if (v.Truth())
        return walk(n.list, v, base);
      return walk(n.elseList, dot, base);
    }
    case Node::Kind::kRange:
      return walkRange(n, dot, base);
    case Node::Kind::kTemplate: {
      // Evaluated in the caller's frame, before call opens a new one. Without a pipe the callee
      // gets nil, not the caller's dot.
      const Value newDot = n.pipe ? evalPipeline(dot, *n.pipe, base) : Value();
      if (n.target == nullptr)
        errorAt(n.pos, "template \"" + n.name + "\"", "no such template \"" + n.name + "\"");
      call(*n.target, newDot, n.pos, nullptr);
      return Flow::kNormal;
    }
    case Node::Kind::kBreak:
      return Flow::kBreak;
    case Node::Kind::kContinue:
      return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  void setRangeVars(const Node &n, std::size_t base, const Value &key, const Value &elem) {
    // A single variable takes the element, not the key.
    const auto &slots = n.pipe->declSlots;
    if (slots.size() == 1) {
      stack_[base + static_cast<std::size_t>(slots[0])] = elem;
    } else if (slots.size() == 2) {
      stack_[base + static_cast<std::size_t>(slots[0])] = key;
      stack_[base + static_cast<std::size_t>(slots[1])] = elem;
    }
  }

  Flow walkRange(const Node &n, const Value &dot, std::size_t base) {
    // v is held for the whole loop because list and map refer into it, whatever the body assigns.
    // A break before a loop leaves the switch for the else branch; one inside a loop ends only
    // that loop.
    const Value v = evalPipeline(dot, *n.pipe, base);
    switch (v.kind()) {
    case Value::Kind::kList: {
      const auto &list = v.AsList();
      if (list.empty())
        break;
      for (std::size_t i = 0; i < list.size(); ++i) {
        setRangeVars(n, base, Value(static_cast<std::int64_t>(i)), list[i]);
        if (walk(n.list, list[i], base) == Flow::kBreak)
          break;
      }
      return Flow::kNormal;
    }
    case Value::Kind::kMap: {
      const auto &map = v.AsMap();
      if (map.empty())
        break;
      const bool wantKey = n.pipe->declSlots.size() == 2;
      for (const auto &[k, e] : map) {
        setRangeVars(n, base, wantKey ? Value(k) : Value(), e);
        if (walk(n.list, e, base) == Flow::kBreak)
          break;
      }
      return Flow::kNormal;
    }
    case Value::Kind::kInt: {
      // Go 1.22 ranges over an integer: 0 … n-1.
      if (n.pipe->declSlots.size() > 1)
        errorAt(n.pos, "range",
                "can't use " + FormatValue(v) + " to iterate over more than one variable");
      // {{range 3}} runs with 0, 1 and 2 as the dot; zero or a negative count takes the else
      // branch.
      const std::int64_t count = v.AsInt();
      if (count <= 0)
        break;
      for (std::int64_t i = 0; i < count; ++i) {
        const Value iv(i);
        setRangeVars(n, base, Value(), iv);
        if (walk(n.list, iv, base) == Flow::kBreak)
          break;
      }
      return Flow::kNormal;
    }
    case Value::Kind::kNil:
      break; // nothing to range over: the else branch
    default:
      errorAt(n.pos, "range " + ToString(*n.pipe), "range can't iterate over " + FormatValue(v));
    }
    return walk(n.elseList, dot, base);
  }

  // Writes an action's value through its escapers.
  void emit(const Node &n, const Value &v) {
    const auto &esc = n.escapers;
    std::size_t first = 0;
    std::string_view text;
    bool isHTML = false;
    // text may view one buffer, so the next escaper must write to the other; each swap leaves
    // scratch at the free one. For a text value with kURLFilter, kURLNormalizer and kAttr, the
    // first result goes to scratch_[0], the second to scratch_[1] and the last straight to out_.
    std::string *scratch = &scratch_[0];
    std::string *other = &scratch_[1];
    // kJSVal needs the value itself and not its text, so it is handled ahead of the loop. When it
    // is the only escaper, the loop has nothing to do and the append at the end writes the result.
    if (!esc.empty() && esc[0] == Escaper::kJSVal) {
      scratch->clear();
      EscapeJSValue(v, *scratch);
      text = *scratch;
      first = 1;
      std::swap(scratch, other);
    } else if (v.IsText()) {
      text = v.AsText();
      isHTML = v.kind() == Value::Kind::kHTML;
    } else if (!v.IsNil()) {
      // The value's text, as fmt.Sprint gives it; nil prints as nothing.
      scratch->clear();
      AppendValue(*scratch, v);
      text = *scratch;
      std::swap(scratch, other);
    }
    for (std::size_t i = first; i < esc.size(); ++i) {
      if (i + 1 == esc.size()) {
        ApplyEscaper(esc[i], text, isHTML, out_);
        return;
      }
      scratch->clear();
      ApplyEscaper(esc[i], text, isHTML, *scratch);
      text = *scratch;
      // The mark belongs to the value's own text; after an escaper has rewritten it, the next one
      // gets plain text.
      isHTML = false;
      std::swap(scratch, other);
    }
    out_ += text;
  }

  // The value of a pipeline that is a lone operand (., .A.B, $x.A) without
  // copying it, for a use that ends before anything else runs; nullptr for
  // every other pipeline.
  const Value *borrow(const Value &dot, const Pipe &pipe, std::size_t base) {
    // The pointer may lead into stack_, where an assignment or a template call could change or
    // move its target. Fields are followed with field, as in evalFields, so both ways give the
    // same nils and errors.
    if (pipe.cmds.size() != 1 || !pipe.declSlots.empty())
      return nullptr;
    const Command &cmd = pipe.cmds[0];
    if (cmd.args.size() != 1)
      return nullptr;
    const Arg &a = cmd.args[0];
    const Value *cur = nullptr;
    switch (a.kind) {
    case Arg::Kind::kDot:
      return &dot;
    case Arg::Kind::kConst:
      return &a.constant;
    case Arg::Kind::kField:
      cur = &dot;
      break;
    case Arg::Kind::kVariable:
      cur = &stack_[base + static_cast<std::size_t>(a.slot)];
      break;
    default:
      return nullptr;
    }
    for (const std::string &name : a.fields)
      cur = &field(*cur, name, a);
    return cur;
  }

  Value evalPipeline(const Value &dot, const Pipe &pipe, std::size_t base) {
    Value value;
    for (std::size_t i = 0; i < pipe.cmds.size(); ++i) {
      if (i == 0) {
        value = evalCommand(dot, pipe.cmds[i], base, nullptr);
      } else {
        // The previous result becomes the last argument: {{.A | f 1}} calls f with 1 and then .A.
        const Value prev = std::move(value);
        value = evalCommand(dot, pipe.cmds[i], base, &prev);
      }
    }
    for (int slot : pipe.declSlots)
      stack_[base + static_cast<std::size_t>(slot)] = value;
    return value;
  }

  void notAFunction(const Command &cmd, const Value *final) {
    if (cmd.args.size() > 1 || final != nullptr)
      errorAt(cmd.args[0].pos, ToString(cmd),
              "can't give argument to non-function " + ToString(cmd.args[0]));
  }

  Value evalCommand(const Value &dot, const Command &cmd, std::size_t base, const Value *final) {
    const Arg &first = cmd.args[0];
    switch (first.kind) {
    case Arg::Kind::kField:
      return evalFields(dot, first, &cmd, final);
    case Arg::Kind::kChain: {
      const Value recv = evalPipeline(dot, *first.pipe, base);
      return evalFields(recv, first, &cmd, final);
    }
    case Arg::Kind::kVariable: {
      const Value v = stack_[base + static_cast<std::size_t>(first.slot)];
      if (first.fields.empty()) {
        notAFunction(cmd, final);
        return v;
      }
      return evalFields(v, first, &cmd, final);
    }
    case Arg::Kind::kFunc:
      return evalFunction(dot, first, &cmd, base, final);
    case Arg::Kind::kPipe:
      notAFunction(cmd, final);
      return evalPipeline(dot, *first.pipe, base);
    case Arg::Kind::kDot:
      notAFunction(cmd, final);
      return dot;
    case Arg::Kind::kNil:
      errorAt(first.pos, "nil", "nil is not a command");
    case Arg::Kind::kConst:
      notAFunction(cmd, final);
      return first.constant;
    }
    return Value();
  }

  // The value of one field or key of `v`.
  const Value &field(const Value &v, const std::string &name, const Arg &at) {
    // The result refers into v or to kNil, so it lasts only as long as v does. Maps and nil are
    // lenient, records strict: if a map lacks User, .User.Name gives nil, while a record without
    // that field ends the run.
    switch (v.kind()) {
    case Value::Kind::kMap: {
      const auto &map = v.AsMap();
      auto it = map.find(name);
      return it == map.end() ? kNil : it->second; // a missing key is no value
    }
    case Value::Kind::kRecord: {
      const Value *f = v.FindField(name);
      if (f == nullptr)
        errorAt(at.pos, ToString(at), "can't evaluate field " + name + " in type record");
      return *f;
    }
    case Value::Kind::kNil:
      return kNil; // nothing below no value
    default:
      errorAt(at.pos, ToString(at),
              "can't evaluate field " + name + " in type " + std::string(v.TypeName()));
    }
  }

  Value evalFields(const Value &receiver, const Arg &arg, const Command *cmd, const Value *final) {
    // Returns a copy, so the receiver may be a local of the caller. The error needs at least one
    // field for fields.back(); variables without fields are therefore dealt with before this call.
    // cmd is null when the operand is itself an argument.
    const Value *cur = &receiver;
    for (const std::string &name : arg.fields)
      cur = &field(*cur, name, arg);
    if ((cmd != nullptr && cmd->args.size() > 1) || final != nullptr)
      errorAt(arg.pos, ToString(arg),
              arg.fields.back() + " has arguments but cannot be invoked as function");
    return *cur;
  }

  Value evalArg(const Value &dot, const Arg &a, std::size_t base) {
    switch (a.kind) {
    case Arg::Kind::kDot:
      return dot;
    case Arg::Kind::kNil:
      return Value();
    case Arg::Kind::kConst:
      return a.constant;
    case Arg::Kind::kField:
      return evalFields(dot, a, nullptr, nullptr);
    case Arg::Kind::kVariable: {
      const Value v = stack_[base + static_cast<std::size_t>(a.slot)];
      return a.fields.empty() ? v : evalFields(v, a, nullptr, nullptr);
    }
    case Arg::Kind::kPipe:
      return evalPipeline(dot, *a.pipe, base);
    case Arg::Kind::kChain: {
      const Value recv = evalPipeline(dot, *a.pipe, base);
      return evalFields(recv, a, nullptr, nullptr);
    }
    case Arg::Kind::kFunc:
      return evalFunction(dot, a, nullptr, base, nullptr);
    }
    return Value();
  }

  // Calls the function `fn`; its arguments are cmd's other operands and then
  // `final`, the value of the previous command of the pipeline.
  Value evalFunction(const Value &dot, const Arg &fn, const Command *cmd, std::size_t base,
                     const Value *final) {
    // Builtins have their argument count checked before any explicit argument is evaluated; a
    // custom function receives whatever was passed.
    const std::size_t explicitArgs = cmd ? cmd->args.size() - 1 : 0;
    const std::size_t nargs = explicitArgs + (final ? 1 : 0);
    const std::string &name = fn.name;
    if (fn.builtin != Builtin::kNone) {
      const std::string arity = CheckArity(fn.builtin, name, nargs);
      if (!arity.empty())
        errorAt(fn.pos, name, arity);
    }
    switch (fn.builtin) {
    case Builtin::kAnd:
    case Builtin::kOr: {
      // Arguments are evaluated left to right until the result is known.
      const bool isAnd = fn.builtin == Builtin::kAnd;
      // The deciding operand itself is returned, not a boolean: {{or .Title "Home"}} gives .Title
      // if that is true, else "Home". A piped value counts as the last operand and has been
      // evaluated already.
      Value v;
      for (std::size_t i = 0; i < nargs; ++i) {
        v = i < explicitArgs ? evalArg(dot, cmd->args[i + 1], base) : *final;
        if (v.Truth() != isAnd)
          return v;
      }
      return v;
    }
    case Builtin::kEmbed: {
      if (embedPage_ == nullptr)
        errorAt(fn.pos, name,
                inEmbed_ ? "embed called from the page it embeds"
                         : "embed called where there is no page to embed");
      // The page runs with data_, not the current dot, and writes to out_ on the spot, so nil is
      // returned. embedPage_ is null meanwhile to keep the page from embedding itself, and is set
      // back so that a layout can embed again.
      const Compiled *page = embedPage_;
      embedPage_ = nullptr;
      inEmbed_ = true;
      call(*page, data_, fn.pos, "embed");
      inEmbed_ = false;
      embedPage_ = page;
      return Value();
    }
    default:
      break;
    }
    // args_ works as a stack: an argument that is itself a call pushes above start and shrinks
    // back before its result is added here. The span is taken after the last push, since growth
    // would move the storage, and must not be used after the resize.
    const std::size_t start = args_.size();
    for (std::size_t i = 0; i < explicitArgs; ++i) {
      Value a = evalArg(dot, cmd->args[i + 1], base);
      args_.push_back(std::move(a));
    }
    if (final != nullptr)
      args_.push_back(*final);
    const std::span<const Value> args(args_.data() + start, nargs);
    base::Result<Value> r =
        fn.builtin != Builtin::kNone ? CallBuiltin(fn.builtin, args) : callCustom(*fn.func, args);
    args_.resize(start);
    if (!r)
      errorAt(fn.pos, cmd ? ToString(*cmd) : name,
              "error calling " + name + ": " + r.error().message());
    return std::move(*r);
  }

  // A custom function may throw; that ends the render like an error would.
  static base::Result<Value> callCustom(const Func &f, std::span<const Value> args) {
    // Turned into a failure, an exception gets the function's name and its place in the template
    // from evalFunction.
    try {
      return f(args);
    } catch (const std::exception &e) {
      return base::Fail(e.what());
    } catch (...) {
      return base::Fail("unknown exception");
    }
  }

  std::string &out_;
  const Value &data_;
  const Compiled *embedPage_;
  bool inEmbed_ = false;
  const Compiled *cur_ = nullptr;
  int depth_ = 0;
  std::vector<Value> stack_;
  std::vector<Value> args_;
  std::string scratch_[2];
};

} // namespace

base::Status Execute(std::string &out, const Compiled &t, const Value &data,
                     const Compiled *embedPage) {
  // Text written to `out` before an error stays there; a caller that wants all or nothing has to
  // cut it back. The second handler takes library exceptions such as a failed allocation, which
  // carry no place in the template.
  try {
    Exec e(out, data, embedPage);
    e.Run(t, data);
    return {};
  } catch (const ExecError &e) {
    return base::Fail(e.message);
  } catch (const std::exception &e) {
    return base::Fail(std::string("template: ") + t.name + ": " + e.what());
  }
}

} // namespace tmpl
