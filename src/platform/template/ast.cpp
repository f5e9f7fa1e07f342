// The parse tree's text form, as Go's parse package prints nodes in
// messages ("{{.Foo | printf}}"); see ast.hpp.
#include "platform/template/ast.hpp"

namespace tmpl {

namespace {

// Builds a node's text by appending to one shared string: a pipe writes its commands, a command
// its operands, and an operand that holds a pipe calls back into appendPipe, hence this early
// declaration. The ToString overloads start that walk on an empty string.
void appendPipe(std::string &out, const Pipe &pipe);

void appendArg(std::string &out, const Arg &a) {
  switch (a.kind) {
  case Arg::Kind::kField:
    for (const auto &f : a.fields) {
      out += '.';
      out += f;
    }
    return;
  case Arg::Kind::kVariable:
    out += a.name;
    for (const auto &f : a.fields) {
      out += '.';
      out += f;
    }
    return;
  case Arg::Kind::kChain:
    // A base that is a lone function name goes without parentheses: f with field A gives "f.A",
    // while a base of f with argument 1 gives "(f 1).A".
    if (a.pipe && a.pipe->cmds.size() == 1 && a.pipe->cmds[0].args.size() == 1 &&
        a.pipe->cmds[0].args[0].kind == Arg::Kind::kFunc) {
      out += a.pipe->cmds[0].args[0].name;
    } else if (a.pipe) {
      out += '(';
      appendPipe(out, *a.pipe);
      out += ')';
    }
    for (const auto &f : a.fields) {
      out += '.';
      out += f;
    }
    return;
  case Arg::Kind::kFunc:
    out += a.name;
    return;
  case Arg::Kind::kDot:
    out += '.';
    return;
  case Arg::Kind::kNil:
    out += "nil";
    return;
  case Arg::Kind::kConst:
    // A non-empty name is printed in place of the value.
    if (!a.name.empty())
      out += a.name;
    else
      AppendValue(out, a.constant);
    return;
  case Arg::Kind::kPipe:
    out += '(';
    // A null pipe still leaves "()" in the text.
    if (a.pipe)
      appendPipe(out, *a.pipe);
    out += ')';
    return;
  }
}

void appendCommand(std::string &out, const Command &cmd) {
  bool first = true;
  for (const Arg &a : cmd.args) {
    if (!first)
      out += ' ';
    first = false;
    appendArg(out, a);
  }
}

void appendPipe(std::string &out, const Pipe &pipe) {
  for (std::size_t i = 0; i < pipe.declNames.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += pipe.declNames[i];
  }
  // Names $i and $x with isAssign false give "$i, $x := "; without names, isAssign has no effect.
  if (!pipe.declNames.empty())
    out += pipe.isAssign ? " = " : " := ";
  bool first = true;
  for (const Command &c : pipe.cmds) {
    if (!first)
      out += " | ";
    first = false;
    appendCommand(out, c);
  }
}

} // namespace

std::string ToString(const Arg &arg) {
  std::string out;
  appendArg(out, arg);
  return out;
}

std::string ToString(const Command &cmd) {
  std::string out;
  appendCommand(out, cmd);
  return out;
}

std::string ToString(const Pipe &pipe) {
  std::string out;
  appendPipe(out, pipe);
  return out;
}

} // namespace tmpl
