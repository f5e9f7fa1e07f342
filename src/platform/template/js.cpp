// What the context machine needs of JavaScript's own rules: whether a '/'
// starts a regular expression or a division, and which script types are
// JavaScript at all.
#include "platform/template/js.hpp"

#include <algorithm>
#include <iterator>

#include "platform/text/text.hpp"

namespace tmpl {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isJSIdentPart(char c) {
  return c == '$' || c == '_' || text::IsAsciiAlnum(c);
}

bool isRegexpPrecederKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "break", "case",       "continue", "delete", "do",  "else",   "finally",
      "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

} // namespace

JSCtx NextJSCtx(std::string_view s, JSCtx preceding) {
  // Trim JavaScript white space, U+2028 and U+2029 included.
  for (;;) {
    if (!s.empty() && std::string_view("\t\n\f\r \v").find(s.back()) != npos) {
      s.remove_suffix(1);
    } else if (s.size() >= 3 && (s.substr(s.size() - 3) == "\xE2\x80\xA8" ||
                                 s.substr(s.size() - 3) == "\xE2\x80\xA9")) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  if (s.empty())
    return preceding;
  const char c = s.back();
  const std::size_t n = s.size();
  switch (c) {
  case '+':
  case '-': {
    // ++ and -- end an operand; a single + or - is an operator.
    std::size_t start = n - 1;
    while (start > 0 && s[start - 1] == c)
      --start;
    return ((n - start) & 1) == 1 ? JSCtx::kRegexp : JSCtx::kDivOp;
  }
  case '.':
    if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9')
      return JSCtx::kDivOp;
    return JSCtx::kRegexp;
  case ',':
  case '<':
  case '>':
  case '=':
  case '*':
  case '%':
  case '&':
  case '|':
  case '^':
  case '?':
  case '!':
  case '~':
  case '(':
  case '[':
  case ':':
  case ';':
  case '{':
  case '}':
    return JSCtx::kRegexp;
  default: {
    std::size_t j = n;
    while (j > 0 && isJSIdentPart(s[j - 1]))
      --j;
    if (isRegexpPrecederKeyword(s.substr(j)))
      return JSCtx::kRegexp;
  }
  }
  return JSCtx::kDivOp;
}

bool IsJSType(std::string_view mime) {
  // The type attribute may carry parameters ("text/javascript; charset=…").
  const std::size_t semi = mime.find(';');
  if (semi != npos)
    mime = mime.substr(0, semi);
  mime = text::Trim(mime);
  // An empty type is JavaScript to a browser, and so is a type that an action
  // supplies, whose text here is only what follows the action.
  if (mime.empty())
    return true;
  const std::string m = text::ToLower(mime);
  static constexpr std::string_view kTypes[] = {"application/ecmascript",
                                                "application/javascript",
                                                "application/json",
                                                "application/ld+json",
                                                "application/x-ecmascript",
                                                "application/x-javascript",
                                                "module",
                                                "text/ecmascript",
                                                "text/javascript",
                                                "text/javascript1.0",
                                                "text/javascript1.1",
                                                "text/javascript1.2",
                                                "text/javascript1.3",
                                                "text/javascript1.4",
                                                "text/javascript1.5",
                                                "text/jscript",
                                                "text/livescript",
                                                "text/x-ecmascript",
                                                "text/x-javascript"};
  return std::find(std::begin(kTypes), std::end(kTypes), m) != std::end(kTypes);
}

} // namespace tmpl
