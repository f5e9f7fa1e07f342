// The place in an HTML document that a point of a template's output lands in:
// HTML text, a tag, an attribute value of some kind, a script, a style sheet,
// a comment… The escaper follows it through every text run of a template,
// and chooses each action's escaping from the context the action is in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

enum class State : std::uint8_t {
  kText,           ///< HTML text
  kTag,            ///< inside a tag, before an attribute name
  kAttrName,       ///< inside an attribute name
  kAfterName,      ///< after an attribute name, before '=' or the next attribute
  kBeforeValue,    ///< after '=', before the value
  kHTMLCmt,        ///< inside <!-- -->
  kRCDATA,         ///< text of <title> or <textarea>
  kAttr,           ///< a plain attribute value
  kURL,            ///< a URL attribute value
  kSrcset,         ///< a srcset attribute value
  kJS,             ///< JavaScript code
  kJSDqStr,        ///< "…" in JavaScript
  kJSSqStr,        ///< '…' in JavaScript
  kJSBqStr,        ///< `…` in JavaScript
  kJSRegexp,       ///< /…/ in JavaScript
  kJSBlockCmt,     ///< /* */ in JavaScript
  kJSLineCmt,      ///< // in JavaScript
  kJSHTMLOpenCmt,  ///< <!-- line in JavaScript
  kJSHTMLCloseCmt, ///< --> line in JavaScript
  kCSS,            ///< CSS code
  kCSSDqStr,       ///< "…" in CSS
  kCSSSqStr,       ///< '…' in CSS
  kCSSDqURL,       ///< url("…") in CSS
  kCSSSqURL,       ///< url('…') in CSS
  kCSSURL,         ///< url(…) in CSS
  kCSSBlockCmt,    ///< /* */ in CSS
  kCSSLineCmt,     ///< // in CSS
  kError,          ///< the context could not be followed; see Context::err
  kDead,           ///< after a point that is never passed
};

/// What ends the attribute value being written.
enum class Delim : std::uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };

/// Where in a URL the output lands.
enum class URLPart : std::uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };

/// Whether a '/' in JavaScript would start a regular expression or divide.
enum class JSCtx : std::uint8_t { kRegexp, kDivOp, kUnknown };

/// The special elements whose content is not HTML text.
enum class Element : std::uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

/// The kind of the attribute being written.
enum class Attr : std::uint8_t { kNone, kScript, kScriptType, kStyle, kURL, kSrcset };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart urlPart = URLPart::kNone;
  JSCtx jsCtx = JSCtx::kRegexp;
  Attr attr = Attr::kNone;
  Element element = Element::kNone;
  /// For kError: the message, and where it arose (0 when not yet known).
  std::string err;
  std::string errTemplate;
  int errLine = 0;

  /// Same place (the error fields aside).
  [[nodiscard]] bool Same(const Context &o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx &&
           attr == o.attr && element == o.element;
  }
};

/// An error context with `message`.
[[nodiscard]] inline Context ErrorContext(std::string message, int line = 0) {
  Context c;
  c.state = State::kError;
  c.err = std::move(message);
  c.errLine = line;
  return c;
}

/// Go's text of a context: "{stateJS delimNone urlPartNone jsCtxRegexp attrNone elementScript}".
[[nodiscard]] std::string ToString(const Context &c);

/// The name of `name` escaped for a start context other than HTML text
/// ("x$htmltemplate_stateRCDATA_elementTitle"); `name` itself for HTML text.
[[nodiscard]] std::string Mangle(const Context &c, std::string_view name);

} // namespace tmpl
