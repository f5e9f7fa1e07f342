// Decoding of HTML character references and CSS escapes, for text whose
// meaning the context machine must see as a browser will (an attribute
// value, a CSS string that holds a URL).
#include "platform/template/decode.hpp"

#include <cstdint>

#include "platform/text/text.hpp"
#include "platform/text/utf8.hpp"

namespace tmpl {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Named character references that decode to characters that matter to the
// context machine, and the common ones of text.
struct Entity {
  std::string_view name;
  std::string_view text;
};
constexpr Entity kEntities[] = {
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", "\xC2\xA0"},
    {"sol", "/"},
    {"bsol", "\\"},
    {"lpar", "("},
    {"rpar", ")"},
    {"lsqb", "["},
    {"rsqb", "]"},
    {"lbrack", "["},
    {"rbrack", "]"},
    {"lcub", "{"},
    {"rcub", "}"},
    {"lbrace", "{"},
    {"rbrace", "}"},
    {"num", "#"},
    {"quest", "?"},
    {"colon", ":"},
    {"semi", ";"},
    {"ast", "*"},
    {"midast", "*"},
    {"plus", "+"},
    {"comma", ","},
    {"period", "."},
    {"grave", "`"},
    {"excl", "!"},
    {"dollar", "$"},
    {"percnt", "%"},
    {"equals", "="},
    {"verbar", "|"},
    {"vert", "|"},
    {"Tab", "\t"},
    {"NewLine", "\n"},
    {"hyphen", "\xE2\x80\x90"},
    {"dash", "\xE2\x80\x90"},
    {"lowbar", "_"},
    {"commat", "@"},
    {"Hat", "^"},
    {"tilde", "\xCB\x9C"},
    {"copy", "\xC2\xA9"},
    {"reg", "\xC2\xAE"},
    {"hellip", "\xE2\x80\xA6"},
    {"mdash", "\xE2\x80\x94"},
    {"ndash", "\xE2\x80\x93"},
};

} // namespace

std::string UnescapeHTML(std::string_view s) {
  if (s.find('&') == npos)
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = false;
      if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) {
        hex = true;
        ++j;
      }
      const std::size_t start = j;
      std::uint32_t v = 0;
      while (j < s.size()) {
        const char c = s[j];
        const int d = hex ? text::HexDigit(c) : text::IsAsciiDigit(c) ? c - '0' : -1;
        if (d < 0)
          break;
        v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
        ++j;
      }
      if (j == start) {
        out += s[i++];
        continue;
      }
      if (j < s.size() && s[j] == ';')
        ++j;
      char32_t r = v;
      if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
        r = text::utf8::kRuneError;
      text::utf8::Append(out, r);
      i = j;
      continue;
    }
    while (j < s.size() && text::IsAsciiAlnum(s[j]))
      ++j;
    const std::string_view name = s.substr(i + 1, j - i - 1);
    const bool semi = j < s.size() && s[j] == ';';
    bool done = false;
    for (const Entity &e : kEntities) {
      if (e.name == name) {
        // Only the oldest four are read without their ';'.
        if (!semi && name != "amp" && name != "lt" && name != "gt" && name != "quot")
          break;
        out += e.text;
        i = j + (semi ? 1 : 0);
        done = true;
        break;
      }
    }
    if (!done)
      out += s[i++];
  }
  return out;
}

std::string DecodeCSS(std::string_view s) {
  const std::size_t first = s.find('\\');
  if (first == npos)
    return std::string(s);
  std::string b(s.substr(0, first));
  s = s.substr(first);
  while (!s.empty()) {
    const std::size_t i = s.find('\\');
    if (i == npos) {
      b.append(s);
      break;
    }
    b.append(s.substr(0, i));
    s = s.substr(i);
    if (s.size() < 2)
      break;
    // "\\" followed by up to six hex digits and an optional space is a code point.
    if (text::HexDigit(s[1]) >= 0) {
      std::size_t j = 2;
      while (j < s.size() && j < 7 && text::HexDigit(s[j]) >= 0)
        ++j;
      std::uint32_t r = 0;
      for (std::size_t k = 1; k < j; ++k)
        r = r * 16 + static_cast<std::uint32_t>(text::HexDigit(s[k]));
      if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
        r = text::utf8::kRuneError;
      text::utf8::Append(b, r);
      // One white space (\r\n counts as one) after the digits is part of the escape.
      if (j < s.size()) {
        if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n')
          j += 2;
        else if (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\f' || s[j] == '\r')
          ++j;
      }
      s = s.substr(j);
      continue;
    }
    // "\\" and any other character is that character.
    std::size_t w = 1;
    text::utf8::Decode(s, 1, w);
    b.append(s.substr(1, w));
    s = s.substr(1 + w);
  }
  return b;
}

} // namespace tmpl
