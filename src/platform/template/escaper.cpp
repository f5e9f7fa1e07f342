// The escaper walks each template's statements with the context in hand and
// builds an escaped copy: text runs with comments removed and stray '<'
// written as "&lt;", actions with the escapers their context calls for,
// branches checked to end alike, and template calls pointing at the copy of
// the callee escaped for the context of the call.
//
// A recursive template is escaped by assuming that it ends where it starts
// and checking the assumption, as Go's html/template does; work done under an
// assumption that failed is rolled back from a snapshot.
#include "platform/template/escaper.hpp"

#include <set>

#include "platform/template/context.hpp"
#include "platform/template/transition.hpp"
#include "platform/text/text.hpp"

namespace tmpl {

namespace {

bool usesEmbed(const Pipe &pipe) {
  for (const Command &cmd : pipe.cmds) {
    for (const Arg &a : cmd.args) {
      if (a.kind == Arg::Kind::kFunc && a.builtin == Builtin::kEmbed)
        return true;
      if (a.pipe && usesEmbed(*a.pipe))
        return true;
    }
  }
  return false;
}

std::string actionText(const Node &n) {
  return "{{" + (n.pipe ? ToString(*n.pipe) : std::string()) + "}}";
}

// Holds the state of one EscapeAll run. EscapeEntry works down through escapeTree, computeOutCtx,
// escapeTemplateBody, escapeList and escapeNode, and a template call leads back into escapeTree.
// output_, called_ and compiled_ form one memo, saved and rolled back as a whole; parseName_ and
// ranges_ stay outside it, and the methods that change them put them back. Finish comes last,
// since it moves compiled_ out.
class Esc {
public:
  explicit Esc(const TreeMap &trees) : trees_(trees) {}

  // `name` must be a key of trees_. A page or layout has to end in HTML text, so any other end
  // becomes an error at endLine. On an error the memo goes back to where it was, so no copy made
  // for this entry alone reaches the result.
  void EscapeEntry(const std::string &name, Escaped &result) {
    const Snapshot snap = save();
    auto [c, dname] = escapeTree(Context{}, name, 0);
    if (c.state != State::kError && c.state != State::kText) {
      const Tree &t = trees_.find(name)->second;
      c = ErrorContext("ends in a non-text context: " + ToString(c), t.endLine);
      c.errTemplate = t.parseName;
    }
    if (c.state == State::kError) {
      restore(snap);
      std::string where = c.errTemplate.empty() ? name : c.errTemplate;
      if (c.errLine > 0)
        where += ":" + std::to_string(c.errLine);
      result.errors.emplace(name, base::Error("template: " + where + ": " + c.err));
    }
  }

  // Linking waits until every entry is done because a rollback can drop copies that a target would
  // already point at. The targets survive the move: the map changes hands, not the Compiled
  // objects its shared pointers own.
  void Finish(Escaped &result) {
    for (auto &[name, comp] : compiled_)
      link(comp->root);
    result.compiled = std::move(compiled_);
  }

private:
  // The copy of compiled_ is shallow, yet enough: a Compiled is filled before it enters the map
  // and is next changed by link, after the last rollback.
  struct Snapshot {
    std::map<std::string, Context> output;
    std::set<std::string> called;
    CompiledMap compiled;
  };

  Snapshot save() const { return {output_, called_, compiled_}; }
  void restore(const Snapshot &s) {
    output_ = s.output;
    called_ = s.called;
    compiled_ = s.compiled;
  }

  void link(NodeList &list) {
    for (NodePtr &n : list) {
      if (n->kind == Node::Kind::kTemplate) {
        auto it = compiled_.find(n->name);
        n->target = it == compiled_.end() ? nullptr : it->second.get();
      }
      link(n->list);
      link(n->elseList);
    }
  }

  // An error context located at `line` of the template being escaped.
  Context fail(std::string message, int line) {
    Context c = ErrorContext(std::move(message), line);
    c.errTemplate = parseName_;
    return c;
  }

  // Gives an error context from a transition its place, if it has none.
  Context locate(Context c, int line) {
    if (c.state == State::kError && c.errTemplate.empty()) {
      c.errTemplate = parseName_;
      if (c.errLine == 0)
        c.errLine = line;
    }
    return c;
  }

  // escapeTree: the output context of template `name` started in `c`, and the
  // name of its copy escaped for `c`.
  std::pair<Context, std::string> escapeTree(const Context &c, const std::string &name, int line) {
    // Start context and name together are the memo's key. dname enters called_ before the lookup
    // because a recursive call is a memo hit, and escapeTemplateBody learns of it from called_
    // alone. On such a hit output_ holds the assumed end, not yet a proven one.
    std::string dname = Mangle(c, name);
    called_.insert(dname);
    if (auto it = output_.find(dname); it != output_.end())
      return {it->second, dname};
    auto t = trees_.find(name);
    if (t == trees_.end())
      return {fail("no such template \"" + name + "\"", line), dname};
    return {computeOutCtx(c, t->second, dname), dname};
  }

  Context computeOutCtx(const Context &c, const Tree &t, const std::string &dname) {
    // A pass fails either with an error context, which is returned without a second try, or with a
    // valid end that differs from what a recursive call was told. Only the latter leads to the
    // second pass.
    auto [c1, ok] = escapeTemplateBody(c, t, dname);
    if (!ok && c1.state != State::kError) {
      // Look for a fixed point by assuming c1 as the output context.
      auto [c2, ok2] = escapeTemplateBody(c1, t, dname);
      if (ok2) {
        c1 = c2;
        ok = true;
      }
    }
    if (!ok && c1.state != State::kError) {
      const std::string saved = parseName_;
      parseName_ = t.parseName;
      Context e = fail("cannot compute output context for template " + t.name, 0);
      parseName_ = saved;
      return e;
    }
    return c1;
  }

  // Escapes `t` assuming it ends in `c`; whether the assumption held.
  std::pair<Context, bool> escapeTemplateBody(const Context &c, const Tree &t,
                                              const std::string &dname) {
    Snapshot snap = save();
    // This is the assumption that a recursive call reads in escapeTree. The snapshot was taken
    // before it, so a failed pass removes it together with the copies of other templates that were
    // built on it.
    output_[dname] = c;
    // Emptied so that finding dname here afterwards proves a call from within this body, direct or
    // through another template. The outer body's names wait in snap and are merged back below.
    called_.clear();
    auto comp = std::make_shared<Compiled>();
    comp->name = t.name;
    comp->parseName = t.parseName;
    comp->slots = t.slots;
    const std::string savedName = parseName_;
    parseName_ = t.parseName;
    Context c1 = escapeList(c, t.root, comp->root);
    parseName_ = savedName;
    const bool recursive = called_.count(dname) > 0;
    // Without recursion the assumption was never read, so the end may differ from the start: a
    // body `<a href="` begins in text and ends in an attribute value. With recursion the real end
    // must be the assumed one.
    const bool ok = c1.state != State::kError && (!recursive || c1.Same(c));
    if (!ok) {
      restore(snap);
      return {c1, false};
    }
    called_.insert(snap.called.begin(), snap.called.end());
    compiled_[dname] = std::move(comp);
    output_[dname] = c1;
    return {c1, true};
  }

  // An empty list returns c itself, which is how a missing else takes part in a join. What follows
  // a break or continue cannot run and is not copied to `out`.
  Context escapeList(Context c, const NodeList &in, NodeList &out) {
    for (const NodePtr &n : in) {
      c = escapeNode(std::move(c), *n, out);
      if (c.state == State::kError || c.state == State::kDead)
        return c;
    }
    return c;
  }

  // The contexts at the loop's breaks and continues, joined into its end.
  Context joinRange(Context c0, const Node &n) {
    // c0 may be dead if each path through the body breaks or continues; join then takes the other
    // side. An error is moved to the line of the break or continue, as join knows only the line of
    // the range.
    const RangeContext &rc = ranges_.back();
    for (const auto &[c, line] : rc.breaks) {
      c0 = join(std::move(c0), c, n, "range");
      if (c0.state == State::kError) {
        c0.errLine = line;
        c0.err = "at range loop break: " + c0.err;
        return c0;
      }
    }
    for (const auto &[c, line] : rc.continues) {
      c0 = join(std::move(c0), c, n, "range");
      if (c0.state == State::kError) {
        c0.errLine = line;
        c0.err = "at range loop continue: " + c0.err;
        return c0;
      }
    }
    return c0;
  }

  Context escapeNode(Context c, const Node &n, NodeList &out) {
    // The page writes its markup straight to the output, past the escapers of this action, so the
    // call fits only in HTML text. Standing before the switch, the check also covers the pipes of
    // branches and template calls.
    if (n.pipe && usesEmbed(*n.pipe) && c.state != State::kText)
      return fail("{{embed}} is called outside HTML text, in " + ToString(c), n.pos.line);
    switch (n.kind) {
    case Node::Kind::kText:
      return escapeText(std::move(c), n, out);
    case Node::Kind::kAction:
      return escapeAction(std::move(c), n, out);
    case Node::Kind::kIf:
      return escapeBranch(std::move(c), n, out, "if");
    case Node::Kind::kWith:
      return escapeBranch(std::move(c), n, out, "with");
    case Node::Kind::kRange:
      return escapeBranch(std::move(c), n, out, "range");
    case Node::Kind::kBreak:
    case Node::Kind::kContinue: {
      // The loop goes on from here at its end or its start: joined there.
      if (!ranges_.empty())
        (n.kind == Node::Kind::kBreak ? ranges_.back().breaks : ranges_.back().continues)
            .push_back({c, n.pos.line});
      out.push_back(std::make_shared<Node>(n));
      // A dead context means that control does not get here. In {{if .X}}{{break}}{{end}} join
      // drops it and goes on with the context of the empty else.
      Context dead;
      dead.state = State::kDead;
      return dead;
    }
    case Node::Kind::kTemplate: {
      // The caller goes on in the context where the callee ends. The copy carries the mangled
      // name, by which link finds the callee escaped for this start context.
      auto [c1, dname] = escapeTree(c, n.name, n.pos.line);
      auto copy = std::make_shared<Node>(n);
      copy->name = dname;
      out.push_back(std::move(copy));
      return c1;
    }
    }
    return c;
  }

  // Works in steps, each handled under the context it starts in. The text from `written` up to i
  // has been read but not yet copied: an edit first flushes it to b, then moves `written` past
  // what it replaces or drops. Without edits b stays unused and the text is taken whole.
  Context escapeText(Context c, const Node &n, NodeList &out) {
    const std::string_view s = n.text;
    std::size_t written = 0;
    std::size_t i = 0;
    std::string b;
    bool changed = false;
    auto lineAt = [&](std::size_t off) {
      int line = n.pos.line;
      for (std::size_t k = 0; k < off && k < s.size(); ++k)
        if (s[k] == '\n')
          ++line;
      return line;
    };
    while (i != s.size()) {
      auto [c1, nread] = ContextAfterText(c, s.substr(i));
      const std::size_t i1 = i + nread;
      if (c1.state == State::kError)
        return locate(std::move(c1), lineAt(i));
      if (c.state == State::kText || c.state == State::kRCDATA) {
        // If the step changes the state, its last '<' opens the tag or comment and must stay: "x <
        // y<b" becomes "x &lt; y<b".
        std::size_t end = i1;
        if (c1.state != c.state) {
          for (std::size_t j = end; j-- > i;) {
            if (s[j] == '<') {
              end = j;
              break;
            }
          }
        }
        for (std::size_t j = i; j < end; ++j) {
          if (s[j] == '<' && !text::StartsWithIgnoreCase(s.substr(j), "<!DOCTYPE")) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
            changed = true;
          }
        }
      } else if (IsComment(c.state) && c.delim == Delim::kNone) {
        // Comments are dropped; a script comment still separates tokens.
        if (c.state == State::kJSBlockCmt) {
          // JavaScript treats a block comment that holds a line break as a line break, which can
          // end a statement without a semicolon, so such a comment shrinks to a newline and not a
          // space. The two byte strings are the language's other line terminators in UTF-8.
          const std::string_view body = s.substr(written, i1 - written);
          const bool newline = body.find_first_of("\n\r") != std::string_view::npos ||
                               body.find("\xE2\x80\xA8") != std::string_view::npos ||
                               body.find("\xE2\x80\xA9") != std::string_view::npos;
          b += newline ? '\n' : ' ';
        } else if (c.state == State::kCSSBlockCmt) {
          b += ' ';
        }
        written = i1;
        changed = true;
      }
      if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::kNone) {
        // Keep what comes before the comment's opening.
        std::size_t open = 2; // "/*" or "//"
        if (c1.state == State::kHTMLCmt)
          open = 4;
        else if (c1.state == State::kJSHTMLOpenCmt)
          open = (i1 >= 4 && s.substr(i1 - 4, 4) == "<!--") ? 4 : 2;
        else if (c1.state == State::kJSHTMLCloseCmt)
          open = 3;
        const std::size_t cs = i1 >= open ? i1 - open : 0;
        if (cs >= written)
          b.append(s.substr(written, cs - written));
        written = i1;
        changed = true;
      }
      // An HTML parser looks for script tags without regard to JavaScript quotes, so they are
      // rewritten inside literals too.
      if (IsInScriptLiteral(c.state) && ContainsSpecialScriptTag(s.substr(i, i1 - i))) {
        if (i >= written) {
          b.append(s.substr(written, i - written));
          b += EscapeSpecialScriptTags(s.substr(i, i1 - i));
          written = i1;
          changed = true;
        }
      }
      // A step of length zero is fine while the context changes; if neither moved, the loop would
      // not end.
      if (i == i1 && c.Same(c1))
        return fail("internal error: no progress escaping text", lineAt(i));
      c = std::move(c1);
      i = i1;
    }
    std::string text;
    if (changed) {
      if (!IsComment(c.state) || c.delim != Delim::kNone)
        b.append(s.substr(std::min(written, s.size())));
      text = std::move(b);
    } else {
      text = std::string(s);
    }
    if (!text.empty()) {
      auto copy = std::make_shared<Node>();
      copy->kind = Node::Kind::kText;
      copy->pos = n.pos;
      copy->text = std::move(text);
      out.push_back(std::move(copy));
    }
    return c;
  }

  Context escapeAction(Context c, const Node &n, NodeList &out) {
    if (!n.pipe->declSlots.empty()) {
      // An assignment, not an insertion.
      out.push_back(std::make_shared<Node>(n));
      return c;
    }
    c = Nudge(std::move(c));
    const auto &cmds = n.pipe->cmds;
    for (std::size_t pos = 0; pos < cmds.size(); ++pos) {
      const Arg &a0 = cmds[pos].args[0];
      if (a0.kind != Arg::Kind::kFunc ||
          (a0.builtin != Builtin::kHTML && a0.builtin != Builtin::kURLQuery))
        continue;
      // html and urlquery may only come last, since a later command could undo their work. html is
      // also refused in an unquoted attribute value, where a space in the text would end the
      // value.
      if (pos + 1 < cmds.size() || (c.state == State::kAttr && c.delim == Delim::kSpaceOrTagEnd &&
                                    a0.builtin == Builtin::kHTML))
        return fail("predefined escaper \"" + a0.name + "\" disallowed in template", n.pos.line);
    }
    // The escapers run in this order, innermost language first. `<a href="{{.U}}">` gets
    // kURLFilter, kURLNormalizer and kAttr; in `href="/s?q={{.Q}}"` the list is kURLEscaper and
    // kAttr.
    std::vector<Escaper> s;
    switch (c.state) {
    case State::kError:
      return c;
    case State::kURL:
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      switch (c.urlPart) {
      case URLPart::kNone:
        s.push_back(Escaper::kURLFilter);
        [[fallthrough]];
      case URLPart::kPreQuery:
        if (c.state == State::kCSSDqStr || c.state == State::kCSSSqStr)
          s.push_back(Escaper::kCSSEscaper);
        else
          s.push_back(Escaper::kURLNormalizer);
        break;
      case URLPart::kQueryOrFrag:
        s.push_back(Escaper::kURLEscaper);
        break;
      case URLPart::kUnknown:
        return fail(actionText(n) + " appears in an ambiguous context within a URL", n.pos.line);
      }
      break;
    case State::kJS:
      s.push_back(Escaper::kJSVal);
      // A '/' after a value divides.
      c.jsCtx = JSCtx::kDivOp;
      break;
    case State::kJSDqStr:
    case State::kJSSqStr:
      s.push_back(Escaper::kJSStr);
      break;
    case State::kJSBqStr:
      return fail(actionText(n) + " appears in a JS template literal", n.pos.line);
    case State::kJSRegexp:
      s.push_back(Escaper::kJSRegexp);
      break;
    case State::kCSS:
      s.push_back(Escaper::kCSSValueFilter);
      break;
    case State::kText:
      s.push_back(Escaper::kHTML);
      break;
    case State::kRCDATA:
      s.push_back(Escaper::kRCDATA);
      break;
    case State::kAttr:
      break;
    case State::kAttrName:
    case State::kTag:
      c.state = State::kAttrName;
      s.push_back(Escaper::kHTMLNameFilter);
      break;
    case State::kSrcset:
      s.push_back(Escaper::kSrcset);
      break;
    default:
      if (IsComment(c.state)) {
        s.push_back(Escaper::kComment);
      } else {
        return fail(actionText(n) + " appears in an unexpected context " + ToString(c), n.pos.line);
      }
    }
    // The attribute's layer goes on last because a browser takes it off first.
    switch (c.delim) {
    case Delim::kNone:
      break;
    case Delim::kSpaceOrTagEnd:
      s.push_back(Escaper::kNospace);
      break;
    default:
      s.push_back(Escaper::kAttr);
      break;
    }
    auto copy = std::make_shared<Node>(n);
    // Has to run before s is moved into the node, as it may replace entries of s.
    copy->pipe = mergePredefined(n.pipe, s);
    copy->escapers = std::move(s);
    out.push_back(std::move(copy));
    return c;
  }

  // A pipeline ending in the builtin html or urlquery keeps it as the escaper
  // where the context calls for an equivalent one, so it does not escape twice.
  static std::shared_ptr<const Pipe> mergePredefined(const std::shared_ptr<const Pipe> &pipe,
                                                     std::vector<Escaper> &s) {
    if (pipe->cmds.empty())
      return pipe;
    const Command &last = pipe->cmds.back();
    const Arg &a0 = last.args[0];
    if (a0.kind != Arg::Kind::kFunc ||
        (a0.builtin != Builtin::kHTML && a0.builtin != Builtin::kURLQuery))
      return pipe;
    // The parsed pipe is shared and is read again when the template is escaped for another
    // context, so the change goes into a copy. last and a0 still refer to the original, which
    // growing np->cmds does not disturb.
    auto np = std::make_shared<Pipe>(*pipe);
    if (np->cmds.size() == 1 && last.args.size() > 1) {
      // {{html .A .B}} is {{_eval_args_ .A .B | html}}.
      Command esc;
      esc.pos = last.pos;
      esc.args.push_back(a0);
      np->cmds[0].args[0].builtin = Builtin::kEvalArgs;
      np->cmds[0].args[0].name = "_eval_args_";
      np->cmds.push_back(std::move(esc));
    }
    const bool isHTML = a0.builtin == Builtin::kHTML;
    bool dup = false;
    for (Escaper &e : s) {
      const bool equivalent =
          isHTML ? (e == Escaper::kAttr || e == Escaper::kHTML || e == Escaper::kRCDATA)
                 : (e == Escaper::kURLEscaper || e == Escaper::kURLNormalizer);
      // In HTML text {{.X | html}} arrives with s = {kHTML}: the entry becomes kHTMLBuiltin and
      // the html command is popped, leaving .X. In a script nothing matches, so html stays a
      // command and kJSVal works on its result.
      if (equivalent) {
        e = isHTML ? Escaper::kHTMLBuiltin : Escaper::kURLQueryBuiltin;
        dup = true;
      }
    }
    if (dup)
      np->cmds.pop_back();
    return np;
  }

  Context escapeBranch(Context c, const Node &n, NodeList &out, std::string_view nodeName) {
    auto copy = std::make_shared<Node>();
    copy->kind = n.kind;
    copy->pos = n.pos;
    copy->pipe = n.pipe;
    const bool isRange = nodeName == "range";
    if (isRange)
      ranges_.emplace_back();
    Context c0 = escapeList(c, n.list, copy->list);
    if (isRange) {
      if (c0.state != State::kError)
        c0 = joinRange(std::move(c0), n);
      ranges_.pop_back();
      if (c0.state == State::kError)
        return c0;
      // The body may run again: it must also work when started where it ends.
      const Snapshot snap = save();
      // The second run fills a scratch list, since the nodes of the first are the ones kept, and
      // the rollback drops what it added to the memo. Its breaks and continues need a RangeContext
      // of their own.
      ranges_.emplace_back();
      NodeList scratch;
      Context c1 = escapeList(c0, n.list, scratch);
      restore(snap);
      c0 = join(c0, c1, n, nodeName);
      if (c0.state == State::kError) {
        ranges_.pop_back();
        c0.errLine = n.pos.line;
        c0.errTemplate = parseName_;
        c0.err = "on range loop re-entry: " + c0.err;
        return c0;
      }
      c0 = joinRange(std::move(c0), n);
      ranges_.pop_back();
      if (c0.state == State::kError)
        return c0;
    }
    // Without an else this is c unchanged, so the other branch must end where it began: {{if
    // .X}}<b title="{{end}} fails, as text meets an attribute value.
    Context c1 = escapeList(c, n.elseList, copy->elseList);
    Context joined = join(std::move(c0), std::move(c1), n, nodeName);
    out.push_back(std::move(copy));
    return joined;
  }

  // The order of the tests matters: an error wins over everything, and a dead side gives way
  // before contexts are compared. After that, one field at a time is taken from b to see whether
  // it alone differs.
  Context join(Context a, Context b, const Node &n, std::string_view nodeName) {
    if (a.state == State::kError)
      return a;
    if (b.state == State::kError)
      return b;
    if (a.state == State::kDead)
      return b;
    if (b.state == State::kDead)
      return a;
    if (a.Same(b))
      return a;
    Context c = a;
    c.urlPart = b.urlPart;
    // In `href="/s{{if .Q}}?q=1{{end}}` one branch ends in the query and the other before it. Text
    // may follow, but escapeAction refuses an action placed right there.
    if (c.Same(b)) {
      // Only the part of the URL differs.
      c.urlPart = URLPart::kUnknown;
      return c;
    }
    c = a;
    c.jsCtx = b.jsCtx;
    if (c.Same(b)) {
      // Only what a '/' would mean differs.
      c.jsCtx = JSCtx::kUnknown;
      return c;
    }
    // A nudged context joins an unnudged one: <p title={{if .C}}{{.}}{{end}}
    Context na = Nudge(a);
    Context nb = Nudge(b);
    // Tried only if Nudge changed a side, or the recursion would meet the same pair again. If the
    // nudged pair fails too, the error below shows the contexts as they were.
    if (!(na.Same(a) && nb.Same(b))) {
      Context e = join(na, nb, n, nodeName);
      if (e.state != State::kError)
        return e;
    }
    return fail("{{" + std::string(nodeName) +
                    "}} branches end in different contexts: " + ToString(a) + ", " + ToString(b),
                n.pos.line);
  }

  // The breaks and continues of the ranges being escaped, innermost last.
  struct RangeContext {
    std::vector<std::pair<Context, int>> breaks;
    std::vector<std::pair<Context, int>> continues;
  };

  const TreeMap &trees_;
  std::vector<RangeContext> ranges_;
  std::map<std::string, Context> output_;
  std::set<std::string> called_;
  CompiledMap compiled_;
  std::string parseName_;
};

} // namespace

// One Esc serves all entries, so a copy made for one is found by the next. A failing entry is
// recorded in errors and does not stop the others.
Escaped EscapeAll(const TreeMap &trees) {
  Escaped result;
  Esc esc(trees);
  for (const auto &[name, tree] : trees)
    esc.EscapeEntry(name, result);
  esc.Finish(result);
  return result;
}

} // namespace tmpl
