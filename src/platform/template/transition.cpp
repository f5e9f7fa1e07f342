// The transition functions of the HTML context machine. Each reads from the
// front of a text run and stops where the context changes, so that the caller
// can treat the pieces (text to keep, comments to drop, script literals to
// guard) one at a time.
#include "platform/template/transition.hpp"

#include <algorithm>

#include "platform/template/attributes.hpp"
#include "platform/template/decode.hpp"
#include "platform/template/js.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace tmpl {

namespace {

using Fn = std::pair<Context, std::size_t> (*)(Context, std::string_view);

constexpr std::size_t npos = std::string_view::npos;

// Gives the index of the first non-space at or after i, or s.size() when there is none, which
// callers take to mean that the run ended before the context could change.
std::size_t eatWhiteSpace(std::string_view s, std::size_t i) {
  for (std::size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      break;
    default:
      return j;
    }
  }
  return s.size();
}

// Go's %.32q of a text, for messages.
std::string quote32(std::string_view s) {
  std::string out = "\"";
  // Counts code points, not bytes, so that a multi-byte character is not cut in half.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size() && n < 32; ++n) {
    std::size_t w = 1;
    text::utf8::Decode(s, i, w);
    for (std::size_t k = 0; k < w; ++k) {
      const char c = s[i + k];
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += c;
      }
    }
    i += w;
  }
  return out + "\"";
}

// Picks out the elements whose content is not ordinary markup. The name is lowered first, so
// SCRIPT counts as script.
Element elementNamed(std::string_view name) {
  const std::string n = text::ToLower(name);
  if (n == "script")
    return Element::kScript;
  if (n == "style")
    return Element::kStyle;
  if (n == "textarea")
    return Element::kTextarea;
  if (n == "title")
    return Element::kTitle;
  return Element::kNone;
}

// Returns i itself when no letter starts a name there, which tText takes to mean that this is no
// tag.
std::pair<std::size_t, Element> eatTagName(std::string_view s, std::size_t i) {
  if (i == s.size() || !text::IsAsciiLetter(s[i]))
    return {i, Element::kNone};
  std::size_t j = i + 1;
  while (j < s.size()) {
    const char x = s[j];
    if (text::IsAsciiAlnum(x)) {
      ++j;
      continue;
    }
    // "x-y" and "x:y", but not "x-", "-y" or "x--y".
    if ((x == ':' || x == '-') && j + 1 < s.size() && text::IsAsciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  return {j, elementNamed(s.substr(i, j - i))};
}

// The end of an attribute name, or an error for a quote or '<' in it.
std::size_t eatAttrName(std::string_view s, std::size_t i, std::string &err) {
  // A name that reaches the end of the run gives s.size(), which callers tell apart from one ended
  // by a separator. '/' is an ordinary name character here, so in "<br/>" the slash passes as an
  // attribute without a value.
  for (std::size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '=':
    case '>':
      return j;
    case '\'':
    case '"':
    case '<':
      err = "\"";
      err += s[j];
      err += "\" in attribute name: ";
      err += quote32(s);
      return npos;
    default:
      break;
    }
  }
  return s.size();
}

State elementContentState(Element e) {
  switch (e) {
  case Element::kScript:
    return State::kJS;
  case Element::kStyle:
    return State::kCSS;
  case Element::kTextarea:
  case Element::kTitle:
    return State::kRCDATA;
  case Element::kNone:
    break;
  }
  return State::kText;
}

// The state in which a value of this attribute begins. The type of a script reads as plain text,
// but its Attr stays in the context so that ContextAfterText can judge the finished value.
State attrStartState(Attr a) {
  switch (a) {
  case Attr::kScript:
    return State::kJS;
  case Attr::kStyle:
    return State::kCSS;
  case Attr::kURL:
    return State::kURL;
  case Attr::kSrcset:
    return State::kSrcset;
  case Attr::kNone:
  case Attr::kScriptType:
    break;
  }
  return State::kAttr;
}

// Returns just behind "<!--" or a tag's name; tTag reads the rest of the tag. A '<' that starts
// neither stays text and the search goes on behind it, so "I <3 tea <b>" stops after "<b".
std::pair<Context, std::size_t> tText(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find('<', k);
    if (i == npos || i + 1 == s.size())
      return {c, s.size()};
    if (s.substr(i).starts_with("<!--")) {
      Context d;
      d.state = State::kHTMLCmt;
      return {d, i + 4};
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size())
        return {c, s.size()};
      end = true;
      ++i;
    }
    auto [j, e] = eatTagName(s, i);
    if (j != i) {
      // No special content follows an end tag. If kScript were kept here, the '>' of "</script>"
      // would lead back into script.
      if (end)
        e = Element::kNone;
      Context d;
      d.state = State::kTag;
      d.element = e;
      return {d, j};
    }
    k = j;
  }
}

// Takes one step inside a tag: the closing '>' or one attribute name. The element is carried along
// because it decides which state the content starts in once '>' is reached.
std::pair<Context, std::size_t> tTag(Context c, std::string_view s) {
  const std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size())
    return {c, s.size()};
  if (s[i] == '>') {
    Context d;
    d.state = elementContentState(c.element);
    d.element = c.element;
    return {d, i + 1};
  }
  std::string err;
  const std::size_t j = eatAttrName(s, i, err);
  if (j == npos)
    return {ErrorContext(err), s.size()};
  // Only '=' gets here: spaces and '>' were handled above, and quotes and '<' are errors of
  // eatAttrName.
  if (i == j)
    return {
        ErrorContext("expected space, attr name, or end of tag, but got " + quote32(s.substr(i))),
        s.size()};
  const std::string attrName = text::ToLower(s.substr(i, j - i));
  Attr attr = Attr::kNone;
  if (c.element == Element::kScript && attrName == "type") {
    attr = Attr::kScriptType;
  } else {
    switch (AttrType(attrName)) {
    case AttrContent::kURL:
      attr = Attr::kURL;
      break;
    case AttrContent::kCSS:
      attr = Attr::kStyle;
      break;
    case AttrContent::kJS:
      attr = Attr::kScript;
      break;
    case AttrContent::kSrcset:
      attr = Attr::kSrcset;
      break;
    default:
      break;
    }
  }
  Context d;
  // A name that runs to the end of the text may continue in the next piece, so the state stays
  // kAttrName and tAttrName reads the remainder.
  d.state = j == s.size() ? State::kAttrName : State::kAfterName;
  d.element = c.element;
  d.attr = attr;
  return {d, j};
}

// Continues a name begun earlier. c.attr is kept as it came in and is not worked out again from
// the longer name.
std::pair<Context, std::size_t> tAttrName(Context c, std::string_view s) {
  std::string err;
  const std::size_t i = eatAttrName(s, 0, err);
  if (i == npos)
    return {ErrorContext(err), s.size()};
  if (i != s.size())
    c.state = State::kAfterName;
  return {c, i};
}

std::pair<Context, std::size_t> tAfterName(Context c, std::string_view s) {
  const std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size())
    return {c, s.size()};
  if (s[i] != '=') {
    // The tag ends, or another attribute begins: this one has no value.
    c.state = State::kTag;
    // The character is left for tTag. With no spaces before it this step uses 0 bytes, so a caller
    // may not take 0 for a standstill unless the context is unchanged too.
    return {c, i};
  }
  c.state = State::kBeforeValue;
  return {c, i + 1};
}

// An opening quote is consumed, while the first character of an unquoted value is left to be read
// as part of it. From here on c.delim is set, which is how ContextAfterText and StripTags know
// that they are inside a value.
std::pair<Context, std::size_t> tBeforeValue(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size())
    return {c, s.size()};
  Delim delim = Delim::kSpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = Delim::kSingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = Delim::kDoubleQuote;
    ++i;
  }
  c.state = attrStartState(c.attr);
  c.delim = delim;
  return {c, i};
}

std::pair<Context, std::size_t> tHTMLCmt(Context c, std::string_view s) {
  const std::size_t i = s.find("-->");
  // A default Context is plain text outside any special element.
  if (i != npos)
    return {Context{}, i + 3};
  return {c, s.size()};
}

// The start of the end tag `</tag` (followed by a separator), case-insensitive.
std::size_t indexTagEnd(std::string_view s, std::string_view tag) {
  // res is the offset of the shrinking s in the original text, so that the result is an index into
  // the latter. The separator check keeps "</scripts>" from ending a script; a tag name at the
  // very end of the run does not match either.
  std::size_t res = 0;
  while (!s.empty()) {
    const std::size_t i = s.find("</");
    if (i == npos)
      return npos;
    s = s.substr(i + 2);
    if (text::StartsWithIgnoreCase(s, tag)) {
      s = s.substr(tag.size());
      if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != npos)
        return res + i;
      // With the i + 2 added below, res moves by exactly what was cut off the front of s.
      res += tag.size();
    }
    res += i + 2;
  }
  return npos;
}

std::string_view specialTagEndMarker(Element e) {
  switch (e) {
  case Element::kScript:
    return "script";
  case Element::kStyle:
    return "style";
  case Element::kTextarea:
    return "textarea";
  case Element::kTitle:
    return "title";
  case Element::kNone:
    break;
  }
  return "";
}

// The index returned is where the end tag starts, not where it ends: the tag itself is then read
// as markup by tText. With no special element or no end tag, the whole run is passed and the
// context kept.
std::pair<Context, std::size_t> tSpecialTagEnd(Context c, std::string_view s) {
  if (c.element != Element::kNone) {
    // An end tag inside a script literal or comment is escaped, not obeyed.
    if (c.element == Element::kScript && (IsInScriptLiteral(c.state) || IsComment(c.state)))
      return {c, s.size()};
    const std::size_t i = indexTagEnd(s, specialTagEndMarker(c.element));
    if (i != npos)
      return {Context{}, i};
  }
  return {c, s.size()};
}

// A plain value needs no tracking; ContextAfterText and StripTags find its end by the delimiter.
std::pair<Context, std::size_t> tAttr(Context c, std::string_view s) {
  return {c, s.size()};
}

// The URL part moves one way: none, before the query, query or fragment. Once '?' or '#' was seen,
// later text without them leaves it there, and spaces alone do not count as the start of a URL.
std::pair<Context, std::size_t> tURL(Context c, std::string_view s) {
  if (s.find_first_of("#?") != npos) {
    c.urlPart = URLPart::kQueryOrFrag;
  } else if (s.size() != eatWhiteSpace(s, 0) && c.urlPart == URLPart::kNone) {
    // HTML5 allows spaces around a URL in an attribute.
    c.urlPart = URLPart::kPreQuery;
  }
  return {c, s.size()};
}

// Reads up to the next character that may open a literal or a comment and returns behind it. jsCtx
// says what a '/' would mean at that point and is brought up to date from the code passed over.
std::pair<Context, std::size_t> tJS(Context c, std::string_view s) {
  std::size_t i = s.find_first_of("\"`'/<-#");
  if (i == npos) {
    c.jsCtx = NextJSCtx(s, c.jsCtx);
    return {c, s.size()};
  }
  c.jsCtx = NextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
  case '"':
    c.state = State::kJSDqStr;
    // tJSDelimited does not read jsCtx and sets it again when the literal closes.
    c.jsCtx = JSCtx::kRegexp;
    break;
  case '\'':
    c.state = State::kJSSqStr;
    c.jsCtx = JSCtx::kRegexp;
    break;
  case '`':
    c.state = State::kJSBqStr;
    c.jsCtx = JSCtx::kRegexp;
    break;
  case '/':
    if (i + 1 < s.size() && s[i + 1] == '/') {
      c.state = State::kJSLineCmt;
      ++i;
    } else if (i + 1 < s.size() && s[i + 1] == '*') {
      c.state = State::kJSBlockCmt;
      ++i;
    } else if (c.jsCtx == JSCtx::kRegexp) {
      c.state = State::kJSRegexp;
    } else if (c.jsCtx == JSCtx::kDivOp) {
      // This is a division operator; an operand comes next, so a further '/' would begin a regexp.
      c.jsCtx = JSCtx::kRegexp;
    } else {
      // Neither reading can be ruled out, and a wrong guess would misread what follows, so this is
      // an error.
      return {ErrorContext("'/' could start a division or regexp: " + quote32(s.substr(i))),
              s.size()};
    }
    break;
  case '<':
    // A line starting "<!--" is a comment to the end of the line in JavaScript.
    if (i + 3 < s.size() && s.substr(i, 4) == "<!--") {
      c.state = State::kJSHTMLOpenCmt;
      // With the i + 1 of the return, all four characters of "<!--" are consumed.
      i += 3;
    }
    break;
  case '-':
    if (i + 2 < s.size() && s.substr(i, 3) == "-->") {
      c.state = State::kJSHTMLCloseCmt;
      i += 2;
    }
    break;
  case '#':
    // A hashbang line.
    if (i + 1 < s.size() && s[i + 1] == '!') {
      c.state = State::kJSHTMLOpenCmt;
      ++i;
    }
    break;
  default:
    break;
  }
  return {c, i + 1};
}

// Reads a quoted or backquoted string or a regexp up to its closing character. If the run ends
// first, the state stays as it is, so the literal goes on in the next run.
std::pair<Context, std::size_t> tJSDelimited(Context c, std::string_view s) {
  std::string_view specials = "\\\"";
  switch (c.state) {
  case State::kJSSqStr:
    specials = "\\'";
    break;
  case State::kJSBqStr:
    specials = "`\\";
    break;
  case State::kJSRegexp:
    specials = "\\/[]";
    break;
  default:
    break;
  }
  std::size_t k = 0;
  bool inCharset = false;
  for (;;) {
    std::size_t i = s.find_first_of(specials, k);
    if (i == npos)
      break;
    switch (s[i]) {
    case '\\':
      // Moves onto the escaped character, which k then passes, so an escaped quote does not end
      // the string.
      ++i;
      // The character escaped would come from whatever follows this run, so a backslash may not be
      // its last byte.
      if (i == s.size())
        return {ErrorContext("unfinished escape sequence in JS string: " + quote32(s)), s.size()};
      break;
    case '[':
      // In a class such as [/] the slash does not end the regexp. '[' and ']' are among the
      // specials for regexps alone, so brackets in strings have no effect.
      inCharset = true;
      break;
    case ']':
      inCharset = false;
      break;
    case '/':
      // "</script" in a regexp does not end it: the '<' gets escaped later.
      if (i > 0 && i + 7 <= s.size() && text::EqualsIgnoreCase(s.substr(i - 1, 8), "</script")) {
        ++i;
      } else if (!inCharset) {
        c.state = State::kJS;
        c.jsCtx = JSCtx::kDivOp;
        return {c, i + 1};
      }
      break;
    default:
      if (!inCharset) {
        c.state = State::kJS;
        // A literal is an operand, so a '/' after it divides.
        c.jsCtx = JSCtx::kDivOp;
        return {c, i + 1};
      }
    }
    k = i + 1;
  }
  // inCharset is local to this call, so an open class could not be carried into the next run.
  if (inCharset)
    return {ErrorContext("unfinished JS regexp charset: " + quote32(s)), s.size()};
  return {c, s.size()};
}

std::pair<Context, std::size_t> tBlockCmt(Context c, std::string_view s) {
  const std::size_t i = s.find("*/");
  if (i == npos)
    return {c, s.size()};
  // Both languages share this function; the state on entry tells which one to return to.
  c.state = c.state == State::kJSBlockCmt ? State::kJS : State::kCSS;
  return {c, i + 2};
}

std::pair<Context, std::size_t> tLineCmt(Context c, std::string_view s) {
  std::size_t i = npos;
  State endState = State::kJS;
  if (c.state == State::kCSSLineCmt) {
    i = s.find_first_of("\n\f\r");
    endState = State::kCSS;
  } else {
    i = s.find_first_of("\n\r");
    // U+2028 and U+2029 end a line in JavaScript too. They are searched as whole sequences, since
    // find_first_of would match their single bytes. npos is the largest value, so min passes over
    // those not found.
    const std::size_t ls = s.find("\xE2\x80\xA8");
    const std::size_t ps = s.find("\xE2\x80\xA9");
    i = std::min({i, ls, ps});
  }
  if (i == npos)
    return {c, s.size()};
  // The line terminator is not part of the comment.
  c.state = endState;
  return {c, i};
}

// Matches kw as a whole word at the end of b: "a:url" ends with url, while "curl" and "-url" do
// not. Bytes from 0x80 up count as part of a name.
bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  const std::size_t i = b.size() >= kw.size() ? b.size() - kw.size() : npos;
  if (i == npos)
    return false;
  if (i != 0) {
    const char c = b[i - 1];
    if (text::IsAsciiAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return text::EqualsIgnoreCase(b.substr(i), kw);
}

// Passes over plain CSS until a string, a comment or url( opens. Other parentheses and a lone '/'
// change nothing.
std::pair<Context, std::size_t> tCSS(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    const std::size_t i = s.find_first_of("(\"'/", k);
    if (i == npos)
      return {c, s.size()};
    switch (s[i]) {
    case '(': {
      std::string_view p = s.substr(0, i);
      while (!p.empty() && std::string_view("\t\n\f\r ").find(p.back()) != npos)
        p.remove_suffix(1);
      if (endsWithCSSKeyword(p, "url")) {
        std::size_t j = eatWhiteSpace(s, i + 1);
        if (j != s.size() && s[j] == '"') {
          c.state = State::kCSSDqURL;
          ++j;
        } else if (j != s.size() && s[j] == '\'') {
          c.state = State::kCSSSqURL;
          ++j;
        } else {
          // Without a quote j rests on the first character of the address, which tCSSStr then
          // reads.
          c.state = State::kCSSURL;
        }
        return {c, j};
      }
      break;
    }
    case '/':
      if (i + 1 < s.size()) {
        if (s[i + 1] == '/') {
          c.state = State::kCSSLineCmt;
          return {c, i + 2};
        }
        if (s[i + 1] == '*') {
          c.state = State::kCSSBlockCmt;
          return {c, i + 2};
        }
      }
      break;
    case '"':
      c.state = State::kCSSDqStr;
      return {c, i + 1};
    case '\'':
      c.state = State::kCSSSqStr;
      return {c, i + 1};
    default:
      break;
    }
    k = i + 1;
  }
}

// Reads a string or url(…) and follows the URL part through tURL on the way. Plain strings are
// tracked like URLs, since they share this code.
std::pair<Context, std::size_t> tCSSStr(Context c, std::string_view s) {
  std::string_view endAndEsc;
  switch (c.state) {
  case State::kCSSDqStr:
  case State::kCSSDqURL:
    endAndEsc = "\\\"";
    break;
  case State::kCSSSqStr:
  case State::kCSSSqURL:
    endAndEsc = "\\'";
    break;
  default:
    endAndEsc = "\\\t\n\f\r )";
    break; // unquoted url(…)
  }
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find_first_of(endAndEsc, k);
    if (i == npos) {
      auto [c1, n] = tURL(c, DecodeCSS(s.substr(k)));
      (void)n;
      // All of s was read. n counts decoded bytes, which need not match the length in the source,
      // so it is not used.
      return {c1, s.size()};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size())
        return {ErrorContext("unfinished escape sequence in CSS string: " + quote32(s)), s.size()};
    } else {
      c.state = State::kCSS;
      return {c, i + 1};
    }
    // This decodes from the front of s each time round; reading the same text again is harmless
    // because tURL moves the URL part in one direction.
    c = tURL(c, DecodeCSS(s.substr(0, i + 1))).first;
    k = i + 1;
  }
}

// An error is final: the rest of the run is swallowed and the context kept.
std::pair<Context, std::size_t> tError(Context c, std::string_view s) {
  return {c, s.size()};
}

// tJSDelimited, tBlockCmt, tLineCmt and tCSSStr serve several states and read c.state, so the
// context passed to the function must hold the state looked up here.
Fn transitionFor(State s) {
  switch (s) {
  case State::kText:
    return tText;
  case State::kTag:
    return tTag;
  case State::kAttrName:
    return tAttrName;
  case State::kAfterName:
    return tAfterName;
  case State::kBeforeValue:
    return tBeforeValue;
  case State::kHTMLCmt:
    return tHTMLCmt;
  case State::kRCDATA:
    return tSpecialTagEnd;
  case State::kAttr:
    return tAttr;
  case State::kURL:
  case State::kSrcset:
    return tURL;
  case State::kJS:
    return tJS;
  case State::kJSDqStr:
  case State::kJSSqStr:
  case State::kJSBqStr:
  case State::kJSRegexp:
    return tJSDelimited;
  case State::kJSBlockCmt:
    return tBlockCmt;
  case State::kJSLineCmt:
  case State::kJSHTMLOpenCmt:
  case State::kJSHTMLCloseCmt:
    return tLineCmt;
  case State::kCSS:
    return tCSS;
  case State::kCSSDqStr:
  case State::kCSSSqStr:
  case State::kCSSDqURL:
  case State::kCSSSqURL:
  case State::kCSSURL:
    return tCSSStr;
  case State::kCSSBlockCmt:
    return tBlockCmt;
  case State::kCSSLineCmt:
    return tLineCmt;
  case State::kError:
  case State::kDead:
    break;
  }
  return tError;
}

// The characters that close a value. For an unquoted one they include '>', which also ends the tag
// and is left for tTag. Both callers rule out kNone beforehand.
std::string_view delimEnds(Delim d) {
  switch (d) {
  case Delim::kDoubleQuote:
    return "\"";
  case Delim::kSingleQuote:
    return "'";
  case Delim::kSpaceOrTagEnd:
    return " \t\n\f\r>";
  case Delim::kNone:
    break;
  }
  return "";
}

} // namespace

bool IsComment(State s) {
  switch (s) {
  case State::kHTMLCmt:
  case State::kJSBlockCmt:
  case State::kJSLineCmt:
  case State::kJSHTMLOpenCmt:
  case State::kJSHTMLCloseCmt:
  case State::kCSSBlockCmt:
  case State::kCSSLineCmt:
    return true;
  default:
    return false;
  }
}

// Regexps belong here too: like the strings they can hold '<' as \x3C, the form that
// EscapeSpecialScriptTags writes.
bool IsInScriptLiteral(State s) {
  return s == State::kJSDqStr || s == State::kJSSqStr || s == State::kJSBqStr ||
         s == State::kJSRegexp;
}

namespace {

// "<script", "</script" or "<!--" at s[i], in any letter case.
bool specialScriptTagAt(std::string_view s, std::size_t i) {
  if (s[i] != '<')
    return false;
  const std::string_view rest = s.substr(i);
  return text::StartsWithIgnoreCase(rest, "<script") ||
         text::StartsWithIgnoreCase(rest, "</script") || rest.starts_with("<!--");
}

} // namespace

bool ContainsSpecialScriptTag(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (specialScriptTagAt(s, i))
      return true;
  return false;
}

std::string EscapeSpecialScriptTags(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (specialScriptTagAt(s, i)) {
      // In a JavaScript literal this still denotes '<', but an HTML parser sees no tag:
      // "</script>" becomes "\x3C/script>".
      out += "\\x3C";
      continue;
    }
    out += s[i];
  }
  return out;
}

// Moves a state that lies between tokens to the one an action's output falls into, because the
// text before the action could not tell what would come next. States already inside a token are
// returned unchanged.
Context Nudge(Context c) {
  switch (c.state) {
  case State::kTag:
    // In `<foo {{.}}`, the action makes an attribute name.
    c.state = State::kAttrName;
    break;
  case State::kBeforeValue:
    // In `<foo bar={{.}}`, the action is an unquoted value.
    c.state = attrStartState(c.attr);
    c.delim = Delim::kSpaceOrTagEnd;
    // Cleared after attrStartState has chosen the state from it.
    c.attr = Attr::kNone;
    break;
  case State::kAfterName:
    // In `<foo bar {{.}}`, the action is another attribute's name.
    c.state = State::kAttrName;
    c.attr = Attr::kNone;
    break;
  default:
    break;
  }
  return c;
}

// Reads one piece from the front of s and returns the context behind it with the number of bytes
// used, to be called again for the rest. Outside a value, an end tag of the current special
// element takes precedence over the state's own function; inside one, the delimiter is looked for
// before the content is read.
std::pair<Context, std::size_t> ContextAfterText(Context c, std::string_view s) {
  if (c.delim == Delim::kNone) {
    auto [c1, i] = tSpecialTagEnd(c, s);
    if (i == 0) {
      // An end tag of the special element starts here; it is consumed as a tag.
      return {c1, 0};
    }
    // Only the content before any end tag is read in this context.
    return transitionFor(c.state)(c, s.substr(0, i));
  }
  // Inside an attribute value.
  std::size_t i = s.find_first_of(delimEnds(c.delim));
  // The search ran on the raw text, before references are decoded, so &quot; does not close a
  // value.
  if (i == npos)
    i = s.size();
  if (c.delim == Delim::kSpaceOrTagEnd) {
    // Characters that HTML parsers disagree about in an unquoted value.
    const std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != npos) {
      std::string err = "\"";
      err += s[j];
      err += "\" in unquoted attr: ";
      err += quote32(s.substr(0, i));
      return {ErrorContext(std::move(err)), s.size()};
    }
  }
  if (i == s.size()) {
    // Still inside the value: decode references so that, say,
    // onclick="alert(&quot;Hi&quot;)" is read as the script it is.
    const std::string u = UnescapeHTML(s);
    // rest points into u, which has to outlive the loop.
    std::string_view rest = u;
    while (!rest.empty()) {
      auto [c1, n] = transitionFor(c.state)(c, rest);
      // Worked out before c is overwritten. A step of 0 bytes is fine if the context changed; with
      // the same context the loop would not end.
      const bool stuck = n == 0 && c1.Same(c);
      c = std::move(c1);
      if (c.state == State::kError || stuck)
        return {c, s.size()};
      rest.remove_prefix(std::min(n, rest.size()));
    }
    // The count refers to the source text, not to the decoded u, whose length may differ.
    return {c, s.size()};
  }
  // The value ends within this run. Its content is not passed to a transition function, because
  // just the element outlives the value, in a fresh context with state kTag.
  Element element = c.element;
  // A script whose type is not JavaScript holds plain text.
  if (c.state == State::kAttr && c.element == Element::kScript && c.attr == Attr::kScriptType &&
      !IsJSType(s.substr(0, i)))
    element = Element::kNone;
  if (c.delim != Delim::kSpaceOrTagEnd)
    ++i; // the closing quote
  Context d;
  d.state = State::kTag;
  d.element = element;
  return {d, i};
}

// Runs the transition functions over the markup and keeps what lies in text: "a <b
// title="1>2">c</b>" gives "a c", as the '>' in the value ends nothing. "I <3 tea" holds no tag
// and comes back unchanged.
std::string StripTags(std::string_view html) {
  std::string b;
  Context c;
  std::size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    if (c.delim == Delim::kNone) {
      State st = c.state;
      // Special elements' content is read as RCDATA here, not as script or style.
      const bool inTag = st == State::kTag || st == State::kAttrName || st == State::kAfterName ||
                         st == State::kBeforeValue || st == State::kAttr;
      if (c.element != Element::kNone && !inTag)
        st = State::kRCDATA;
      Context in = c;
      // The state has to match the function called, since several of them read it.
      in.state = st;
      auto [d, nread] = transitionFor(st)(in, html.substr(i));
      const std::size_t i1 = i + nread;
      // This tests c.state, not st: the body of a textarea or title is kept as text, while that of
      // a script or style has state kJS or kCSS and is dropped.
      if (c.state == State::kText || c.state == State::kRCDATA) {
        std::size_t j = i1;
        // Coming from text, the step ended behind "<b" or "<!--", so the text to keep stops at the
        // last '<' before that point.
        if (d.state != c.state) {
          for (std::size_t j1 = j; j1-- > i;) {
            if (html[j1] == '<') {
              j = j1;
              break;
            }
          }
        }
        b.append(html.substr(i, j - i));
      } else {
        allText = false;
      }
      // On malformed markup the text gathered so far is the result.
      if (d.state == State::kError)
        return b;
      if (i1 == i && d.Same(c))
        return b; // no progress
      c = d;
      i = i1;
      continue;
    }
    const std::size_t e = html.find_first_of(delimEnds(c.delim), i);
    // An unclosed value swallows the rest: its state is not a text state, so nothing more is
    // appended after the loop.
    if (e == npos)
      break;
    std::size_t i1 = e;
    if (c.delim != Delim::kSpaceOrTagEnd)
      ++i1;
    // A fresh context drops the delimiter and the attribute, so the next round reads markup again.
    Context d;
    d.state = State::kTag;
    d.element = c.element;
    c = d;
    i = i1;
  }
  if (allText)
    return std::string(html);
  if (c.state == State::kText || c.state == State::kRCDATA)
    b.append(html.substr(std::min(i, html.size())));
  return b;
}

} // namespace tmpl
