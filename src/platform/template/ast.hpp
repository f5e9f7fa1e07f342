// The parse tree of a template: statements (text, actions, if, range, with,
// template calls) holding pipelines of commands over operands.
//
// Expression nodes (Pipe, Command, Arg) are immutable once parsed and shared
// between the parsed tree and every escaped copy of it; statement nodes are
// copied by the escaper, which fills in the escaping of each action and the
// resolved target of each template call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/template/value.hpp"

namespace tmpl {

/// A template function: gets the evaluated arguments, gives a value or an
/// error that ends the render.
using Func = std::function<base::Result<Value>(std::span<const Value> args)>;

/// The functions every template can call.
enum class Builtin : std::uint8_t {
  kNone, ///< a custom function
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kSlice,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPrint,
  kPrintf,
  kPrintln,
  kHTML,
  kJS,
  kURLQuery,
  kEmbed,    ///< executes the page being rendered in its layout
  kEvalArgs, ///< internal: fmt.Sprint of the arguments, for `{{html .A .B}}`
};

/// Where a node starts in its template's source.
struct Pos {
  int offset = 0;
  int line = 1;
  int col = 0; ///< bytes from the start of the line
};

struct Pipe;

/// One operand of a command.
struct Arg {
  enum class Kind : std::uint8_t {
    kField,    ///< .A.B: fields of dot
    kVariable, ///< $x.A.B
    kChain,    ///< (pipeline).A.B
    kFunc,     ///< a function name
    kDot,      ///< .
    kNil,      ///< nil
    kConst,    ///< bool, number or text literal
    kPipe,     ///< (pipeline)
  };
  Kind kind = Kind::kDot;
  Pos pos;
  std::vector<std::string> fields; ///< field or key names after the base
  std::string name;                ///< function or variable name ("$x")
  int slot = 0;                    ///< variable slot in the template's frame
  Builtin builtin = Builtin::kNone;
  const Func *func = nullptr; ///< custom function, owned by the engine
  Value constant;
  std::shared_ptr<const Pipe> pipe; ///< kPipe and the base of kChain
};

/// A function call or a single operand, with its arguments.
struct Command {
  Pos pos;
  std::vector<Arg> args;
};

/// `$x := a | b c`: optional declarations, then commands joined by '|'.
struct Pipe {
  Pos pos;
  bool isAssign = false;      ///< '=' rather than ':='
  std::vector<int> declSlots; ///< the declared or assigned variables
  std::vector<std::string> declNames;
  std::vector<Command> cmds;
};

/// How the output of an action is escaped; chosen per action when the
/// templates are loaded, from the place in the HTML where it lands.
enum class Escaper : std::uint8_t {
  kHTML,            ///< HTML text
  kRCDATA,          ///< title and textarea content
  kAttr,            ///< quoted attribute value
  kNospace,         ///< unquoted attribute value
  kHTMLNameFilter,  ///< attribute name
  kComment,         ///< inside a comment: dropped
  kURLFilter,       ///< rejects unsafe URL schemes
  kURLNormalizer,   ///< percent-normalises a URL
  kURLEscaper,      ///< percent-encodes a URL part (query, fragment)
  kSrcset,          ///< srcset attribute value
  kJSVal,           ///< JavaScript value: a literal
  kJSStr,           ///< inside a JavaScript string
  kJSRegexp,        ///< inside a JavaScript regular expression
  kCSSEscaper,      ///< inside a CSS string or URL
  kCSSValueFilter,  ///< a CSS value
  kHTMLBuiltin,     ///< the builtin "html" kept at the end of a pipeline
  kURLQueryBuiltin, ///< the builtin "urlquery" kept at the end of a pipeline
};

struct Node;
using NodePtr = std::shared_ptr<Node>;
using NodeList = std::vector<NodePtr>;

struct Compiled;

/// A statement of a template.
struct Node {
  enum class Kind : std::uint8_t {
    kText,
    kAction,
    kIf,
    kRange,
    kWith,
    kTemplate,
    kBreak,
    kContinue
  };
  Kind kind = Kind::kText;
  Pos pos;
  std::string text;                 ///< kText
  std::shared_ptr<const Pipe> pipe; ///< kAction, kIf, kRange, kWith, kTemplate (may be null)
  NodeList list;                    ///< body of if, range, with
  NodeList elseList;                ///< else branch
  std::string name;                 ///< kTemplate: the called template
  std::vector<Escaper> escapers;    ///< kAction, after escaping
  const Compiled *target = nullptr; ///< kTemplate, after escaping
};

/// A parsed template.
struct Tree {
  std::string name;      ///< the template's own name
  std::string parseName; ///< the template whose text held it, for messages
  NodeList root;
  int slots = 1;   ///< variable slots needed, "$" included
  int endLine = 1; ///< line of the last byte
};

/// A template escaped for one start context, ready to execute.
struct Compiled {
  std::string name; ///< the template's own name, for messages
  std::string parseName;
  NodeList root;
  int slots = 1;
};

/// Go's text form of a node, as execution errors quote it.
[[nodiscard]] std::string ToString(const Arg &arg);
[[nodiscard]] std::string ToString(const Command &cmd);
[[nodiscard]] std::string ToString(const Pipe &pipe);

} // namespace tmpl
