// Escapers and filters for every place an action's output can land in. The tables are
// those of Go's html/template, so output matches what a theme written for it
// expects byte for byte.
#include "platform/template/sanitizers.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>
#include <cstdio>

#include "platform/template/attributes.hpp"
#include "platform/template/decode.hpp"
#include "platform/template/transition.hpp"
#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace tmpl {

namespace {

using Table = std::array<std::string_view, 128>;

// An empty entry means the byte is copied unchanged, so a table lists just the bytes that need a
// replacement. With `norm` the ampersand has no entry, so references already in the text survive:
// "&lt;" stays "&lt;" instead of becoming "&amp;lt;".
constexpr Table makeHTMLTable(bool norm) {
  Table t{};
  t[0] = "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  if (!norm)
    t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  return t;
}

// For values without quotes around them: white space, '=' and '`' are replaced as well, since a
// bare space would end the value. "a b" becomes "a&#32;b".
constexpr Table makeNospaceTable(bool norm) {
  Table t{};
  t[0] = "&#xfffd;";
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\v'] = "&#11;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t[' '] = "&#32;";
  t['"'] = "&#34;";
  if (!norm)
    t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['='] = "&#61;";
  t['>'] = "&gt;";
  t['`'] = "&#96;";
  return t;
}

constexpr Table kHTMLTable = makeHTMLTable(false);
constexpr Table kHTMLNormTable = makeHTMLTable(true);
constexpr Table kNospaceTable = makeNospaceTable(false);
constexpr Table kNospaceNormTable = makeNospaceTable(true);

// Indexed by the byte value, for bytes below 0x20. Every entry is non-empty, so jsReplace lets no
// control character through; 0x0A, for example, gives the two characters \n.
constexpr const char *kLowUnicode[32] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\u0008", "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};

constexpr Table makeJSStrTable() {
  Table t{};
  t['"'] = "\\u0022";
  t['`'] = "\\u0060";
  t['&'] = "\\u0026";
  t['\''] = "\\u0027";
  t['+'] = "\\u002b";
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['\\'] = "\\\\";
  return t;
}

// Starts from the string table and adds the regexp metacharacters, so inserted text matches
// itself: "a.b" becomes "a\.b" and matches no other three characters.
constexpr Table makeJSRegexpTable() {
  Table t = makeJSStrTable();
  t['`'] = "";
  t['$'] = "\\$";
  t['('] = "\\(";
  t[')'] = "\\)";
  t['*'] = "\\*";
  t['-'] = "\\-";
  t['.'] = "\\.";
  t['?'] = "\\?";
  t['['] = "\\[";
  t[']'] = "\\]";
  t['^'] = "\\^";
  t['{'] = "\\{";
  t['|'] = "\\|";
  t['}'] = "\\}";
  return t;
}

constexpr Table kJSStrTable = makeJSStrTable();
constexpr Table kJSRegexpTable = makeJSRegexpTable();

// The hex escapes carry no terminator here; cssEscape adds a space when the next character calls
// for one.
constexpr Table makeCSSTable() {
  Table t{};
  t[0] = "\\0";
  t['\t'] = "\\9";
  t['\n'] = "\\a";
  t['\f'] = "\\c";
  t['\r'] = "\\d";
  t['"'] = "\\22";
  t['&'] = "\\26";
  t['\''] = "\\27";
  t['('] = "\\28";
  t[')'] = "\\29";
  t['+'] = "\\2b";
  t['/'] = "\\2f";
  t[':'] = "\\3a";
  t[';'] = "\\3b";
  t['<'] = "\\3c";
  t['>'] = "\\3e";
  t['\\'] = "\\\\";
  t['{'] = "\\7b";
  t['}'] = "\\7d";
  return t;
}

constexpr Table kCSSTable = makeCSSTable();

bool isHTMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Go's htmlReplacer: table replacements for ASCII; outside ASCII, either all
// runes pass (badRunes) or the non-characters become references.
void htmlReplace(std::string &out, std::string_view s, const Table &table, bool badRunes) {
  // Bytes from `written` up to `i` are seen but not yet copied. They are flushed in one append
  // before each replacement, and the rest after the loop, so `written` must move past every
  // character that is replaced.
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const std::string_view repl = table[b];
      if (!repl.empty()) {
        out.append(s.substr(written, i - written));
        out.append(repl);
        written = i + 1;
      }
      ++i;
      continue;
    }
    std::size_t w = 1;
    const char32_t r = text::utf8::Decode(s, i, w);
    // A non-character in these ranges becomes a numeric reference: U+FDD0 gives "&#xfdd0;". The
    // longest result has eight characters, so the buffer is large enough.
    if (!badRunes && ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF))) {
      out.append(s.substr(written, i - written));
      char buf[16];
      const int n = std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(r));
      out.append(buf, static_cast<std::size_t>(n));
      written = i + w;
    }
    i += w;
  }
  out.append(s.substr(written));
}

// Go's replace for script strings: control characters, the table, and
// U+2028/U+2029, which end a line in JavaScript.
void jsReplace(std::string &out, std::string_view s, const Table &table) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::string_view repl;
    std::size_t w = 1;
    // The order matters: control characters have no entry in `table` and would pass unchanged if
    // looked up there.
    if (b < 0x20) {
      repl = kLowUnicode[b];
    } else if (b < 0x80) {
      repl = table[b];
    } else {
      const char32_t r = text::utf8::Decode(s, i, w);
      if (r == 0x2028)
        repl = "\\u2028";
      else if (r == 0x2029)
        repl = "\\u2029";
    }
    if (!repl.empty()) {
      out.append(s.substr(written, i - written));
      out.append(repl);
      written = i + w;
    }
    // Advances by the full width of the decoded character, so the next step never starts in the
    // middle of a UTF-8 sequence.
    i += w;
  }
  out.append(s.substr(written));
}

bool isSafeURL(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos)
    return true;
  const std::string_view protocol = s.substr(0, colon);
  if (protocol.find('/') != std::string_view::npos)
    return true;
  return text::EqualsIgnoreCase(protocol, "http") || text::EqualsIgnoreCase(protocol, "https") ||
         text::EqualsIgnoreCase(protocol, "mailto");
}

// Percent-encodes what is not allowed in a URL; with `norm`, reserved
// characters and existing escapes are kept (the URL's structure stays).
void processURL(std::string &out, std::string_view s, bool norm) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A `continue` leaves the byte in the pending run; a `break` goes on to encode it. Quotes,
    // parentheses and spaces are listed nowhere and so are encoded in both modes.
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
      if (norm)
        continue;
      break;
    case '-':
    case '.':
    case '_':
    case '~':
      continue;
    case '%':
      // A percent sign is kept just when two hex digits follow: with `norm`, "%41" stays as it is
      // while "%zz" becomes "%25zz". Without `norm` it is always encoded, giving "%2541".
      if (norm && i + 2 < s.size() && text::HexDigit(s[i + 1]) >= 0 &&
          text::HexDigit(s[i + 2]) >= 0)
        continue;
      break;
    default:
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        continue;
      break;
    }
    out.append(s.substr(written, i - written));
    // The conversion to unsigned keeps the table indexes in range for bytes of 0x80 and above.
    // Encoding goes byte by byte, so a two-byte character gives two escapes, such as "%c3%a9".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
    written = i + 1;
  }
  out.append(s.substr(written));
}

// Handles one element of a srcset, the bytes from `left` up to `right` with no comma between them.
// In " a.png 2x" the URL is "a.png" and the metadata " 2x"; the URL is normalized and the white
// space around it kept. If either part is refused, the whole element is replaced.
void filterSrcsetElement(std::string &out, std::string_view s, std::size_t left,
                         std::size_t right) {
  std::size_t start = left;
  while (start < right && isHTMLSpace(s[start]))
    ++start;
  // Without white space after the URL, `end` stays at `right` and the metadata is empty, which
  // passes the check below.
  std::size_t end = right;
  for (std::size_t i = start; i < right; ++i) {
    if (isHTMLSpace(s[i])) {
      end = i;
      break;
    }
  }
  const std::string_view url = s.substr(start, end - start);
  if (isSafeURL(url)) {
    // Metadata of spaces and letters and digits ("2x", "100w") needs no care.
    bool metadataOK = true;
    for (std::size_t i = end; i < right; ++i) {
      const char c = s[i];
      if (!(isHTMLSpace(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (c >= '0' && c <= '9'))) {
        metadataOK = false;
        break;
      }
    }
    if (metadataOK) {
      out.append(s.substr(left, start - left));
      processURL(out, url, true);
      out.append(s.substr(end, right - end));
      return;
    }
  }
  out += '#';
  out += kFilterFailsafe;
}

bool isCSSNmchar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_' || (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// All or nothing: the decoded text is written unchanged or the failsafe takes its place. Checking
// the decoded form means a character or keyword spelled with CSS escapes is judged like the plain
// one.
void cssValueFilter(std::string &out, std::string_view s) {
  const std::string b = DecodeCSS(s);
  // Collects the ASCII letters, digits and underscores in lower case and drops everything else,
  // hyphens included. Thus "-moz-binding" is collected as "mozbinding" and "ex pression" as
  // "expression", and both are caught after the loop.
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    switch (c) {
    case 0:
    case '"':
    case '\'':
    case '(':
    case ')':
    case '/':
    case ';':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '`':
    case '{':
    case '}':
    case '<':
    case '>':
      out += kFilterFailsafe;
      return;
    case '-':
      // "--" starts no identifier and may form "<!--" or "-->".
      if (i != 0 && b[i - 1] == '-') {
        out += kFilterFailsafe;
        return;
      }
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x80 && isCSSNmchar(static_cast<unsigned char>(c)))
        id += text::AsciiLower(c);
      break;
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFilterFailsafe;
    return;
  }
  // Writes the decoded text, neither the input nor `id`, so what was checked is exactly what comes
  // out.
  out += b;
}

// Replaces bytes through kCSSTable and copies non-ASCII bytes as they are. In "<b" the b is a hex
// digit, so the result is "\3c b" with a space; "<z" gives "\3cz". At the end of the input the
// space is added too, since what follows is unknown here.
void cssEscape(std::string &out, std::string_view s) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || kCSSTable[b].empty())
      continue;
    const std::string_view repl = kCSSTable[b];
    out.append(s.substr(written, i - written));
    out.append(repl);
    written = i + 1;
    // A hex digit or space after a hex escape would be read as part of it.
    if (repl != "\\\\" &&
        (written == s.size() || text::HexDigit(s[written]) >= 0 || isHTMLSpace(s[written])))
      out += ' ';
  }
  out.append(s.substr(written));
}

void htmlNameFilter(std::string &out, std::string_view s) {
  if (s.empty()) {
    // An empty name would make the next value belong to another attribute.
    out += kFilterFailsafe;
    return;
  }
  // Lowered first, so the lookup and the character check both see one spelling and "DIR" comes out
  // as "dir".
  const std::string lower = text::ToLower(s);
  // The value after this name is escaped as for a plain attribute, so a name whose value would be
  // read as anything else is refused.
  if (AttrType(lower) != AttrContent::kPlain) {
    out += kFilterFailsafe;
    return;
  }
  for (char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      out += kFilterFailsafe;
      return;
    }
  }
  out += lower;
}

} // namespace

// Appends to `out` and never clears it, so callers can build up a page in one string. `isHTML`
// marks input that is already markup and matters just to the four escapers that test it; the
// others treat the input as plain text.
void ApplyEscaper(Escaper e, std::string_view in, bool isHTML, std::string &out) {
  switch (e) {
  case Escaper::kHTML:
    if (isHTML)
      out.append(in);
    else
      htmlReplace(out, in, kHTMLTable, true);
    return;
  case Escaper::kRCDATA:
    // Tags have no meaning in this context, so even markup has its angle brackets escaped, but its
    // references are kept: "<b>&amp;" becomes "&lt;b&gt;&amp;".
    htmlReplace(out, in, isHTML ? kHTMLNormTable : kHTMLTable, true);
    return;
  case Escaper::kAttr:
    if (isHTML)
      htmlReplace(out, StripTags(in), kHTMLNormTable, true);
    else
      htmlReplace(out, in, kHTMLTable, true);
    return;
  case Escaper::kNospace:
    // An empty unquoted value would make the parser take the next attribute as the value, so
    // something must be written.
    if (in.empty()) {
      out += kFilterFailsafe;
      return;
    }
    if (isHTML)
      htmlReplace(out, StripTags(in), kNospaceNormTable, false);
    else
      htmlReplace(out, in, kNospaceTable, false);
    return;
  case Escaper::kHTMLNameFilter:
    htmlNameFilter(out, in);
    return;
  case Escaper::kComment:
    // Writes nothing: output inside a comment is dropped.
    return;
  case Escaper::kURLFilter:
    if (!isSafeURL(in)) {
      out += '#';
      out += kFilterFailsafe;
      return;
    }
    // Passed on without any encoding; that is the work of the normalizer and the escaper below.
    out.append(in);
    return;
  case Escaper::kURLNormalizer:
    processURL(out, in, true);
    return;
  case Escaper::kURLEscaper:
    processURL(out, in, false);
    return;
  case Escaper::kSrcset: {
    // Each piece between commas is filtered on its own, so one refused URL leaves its neighbours
    // intact. The last piece has no comma after it and is handled after the loop.
    std::size_t written = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == ',') {
        filterSrcsetElement(out, in, written, i);
        out += ',';
        written = i + 1;
      }
    }
    filterSrcsetElement(out, in, written, in.size());
    return;
  }
  case Escaper::kJSVal:
    EscapeJSValue(Value(std::string(in)), out);
    return;
  case Escaper::kJSStr:
    jsReplace(out, in, kJSStrTable);
    return;
  case Escaper::kJSRegexp: {
    // `out` may already hold text, so an empty result shows as an unchanged size, not as an empty
    // string.
    const std::size_t before = out.size();
    jsReplace(out, in, kJSRegexpTable);
    // An empty regexp would make "//", a comment.
    if (out.size() == before)
      out += "(?:)";
    return;
  }
  case Escaper::kCSSEscaper:
    cssEscape(out, in);
    return;
  case Escaper::kCSSValueFilter:
    cssValueFilter(out, in);
    return;
  case Escaper::kHTMLBuiltin:
    text::AppendHTMLEscape(out, in);
    return;
  case Escaper::kURLQueryBuiltin:
    AppendQueryEscape(out, in);
    return;
  }
}

void EscapeJSValue(const Value &v, std::string &out) {
  // Numbers, booleans and null are kept off neighbouring identifiers and
  // keywords by a space on each side; text, lists and objects begin and end
  // with punctuation.
  bool pad = false;
  switch (v.kind()) {
  case Value::Kind::kNil:
  case Value::Kind::kBool:
  case Value::Kind::kInt:
  case Value::Kind::kFloat32:
  case Value::Kind::kFloat64:
    pad = true;
    break;
  default:
    break;
  }
  // Remembered before the padding, so that on failure the resize drops both the space and any
  // partly written JSON.
  const std::size_t start = out.size();
  if (pad)
    out += ' ';
  std::string error;
  if (!AppendJSON(out, v, error)) {
    out.resize(start);
    // The error goes into a comment that can neither end itself nor the script.
    std::string safe;
    for (std::size_t i = 0; i < error.size(); ++i) {
      // The extra step skips the slash, which has already been written as part of "* /". Near the
      // end of the text compare() looks at just the characters that are left, so it does not read
      // past the end.
      if (error.compare(i, 2, "*/") == 0) {
        safe += "* /";
        ++i;
      } else if (error[i] == '<' &&
                 (error.compare(i, 8, "</script") == 0 || error.compare(i, 4, "<!--") == 0)) {
        safe += "\\x3C";
      } else {
        safe += error[i];
      }
    }
    // The script stays valid after a failure: the expression evaluates to null and the message can
    // be read in the page source.
    out += " /* ";
    out += safe;
    out += " */null ";
    return;
  }
  if (pad)
    out += ' ';
}

void AppendJSEscape(std::string &out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::string repl;
    std::size_t w = 1;
    if (b < 0x80) {
      switch (b) {
      case '\\':
        repl = "\\\\";
        break;
      case '\'':
        repl = "\\'";
        break;
      case '"':
        repl = "\\\"";
        break;
      case '<':
        repl = "\\u003C";
        break;
      case '>':
        repl = "\\u003E";
        break;
      case '&':
        repl = "\\u0026";
        break;
      case '=':
        repl = "\\u003D";
        break;
      default:
        if (b < ' ') {
          repl = "\\u00";
          repl += kHex[b >> 4];
          repl += kHex[b & 15];
        }
      }
    } else {
      const char32_t r = text::utf8::Decode(s, i, w);
      // Only invisible code points are escaped; printable text stays.
      const bool printable = !(r == text::utf8::kRuneError && w == 1) &&
                             !(r >= 0x80 && r <= 0x9F) && r != 0xAD && r != 0x2028 && r != 0x2029 &&
                             r != 0xFEFF && !(r >= 0x200B && r <= 0x200F);
      if (!printable) {
        char buf[16];
        // Four digits are enough, since every code point refused above lies below U+10000 and
        // needs no surrogate pair. The width test tells a byte that failed to decode from a
        // properly encoded replacement character, which stays.
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
        repl = buf;
      }
    }
    if (!repl.empty()) {
      out.append(s.substr(written, i - written));
      out += repl;
      written = i + w;
    }
    i += w;
  }
  out.append(s.substr(written));
}

// "a b&c" becomes "a+b%26c". A plus sign in the input is itself encoded, as "%2B", so it cannot be
// mistaken for a space when the query is decoded.
void AppendQueryEscape(std::string &out, std::string_view s) {
  // Go's url.QueryEscape: unreserved characters kept, space as '+', every
  // other byte as %XX with upper-case hex.
  out += boost::urls::encode(s, boost::urls::unreserved_chars,
                             boost::urls::encoding_opts(/*space_as_plus=*/true));
}

} // namespace tmpl
