// The shared text helpers: ASCII-only case folding, HTTP white space, and the
// JSON and HTML escapers whose output is read back by browsers and by the
// program itself (config.json).
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include "platform/text/utf8.hpp"

namespace text {
namespace {

// The second bytes of É and é, 0x89 and 0xA9, differ by 0x20 just as ASCII letter cases do.
// Folding that merely flips this bit would wrongly match them. In the prefix check the second
// argument is the prefix: "chunked" starts with "chunke" but not the other way round, and an empty
// prefix matches.
TEST(Text, FoldsASCIICaseOnly) {
  EXPECT_EQ(ToLower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  struct Case {
    const char *a, *b;
    bool equal, prefix;
  } cases[] = {
      {"Content-Type", "content-type", true, true},
      {"gzip", "GZIP", true, true},
      {"chunked", "chunke", false, true},
      {"chunke", "chunked", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false}, // É and é: not ASCII
      {"[", "{", false, false},               // 0x5B and 0x7B differ by 0x20 but are no letters
      {"", "", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(StartsWithIgnoreCase(c.a, c.b), c.prefix);
  }
}

// Carriage returns and line feeds survive, and so do blanks inside the text. Input made only of
// blanks becomes empty.
TEST(Text, TrimsSpacesAndTabsOnly) {
  EXPECT_EQ(Trim(" \t gzip\t "), "gzip");
  EXPECT_EQ(Trim("a b"), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\r\nx\n"), "\r\nx\n");
}

// The failure value is -1 because 0 is a real digit, so callers must test the sign and not the
// truth of the result.
TEST(Text, ReadsHexDigits) {
  EXPECT_EQ(HexDigit('0'), 0);
  EXPECT_EQ(HexDigit('9'), 9);
  EXPECT_EQ(HexDigit('a'), 10);
  EXPECT_EQ(HexDigit('F'), 15);
  EXPECT_EQ(HexDigit('g'), -1);
  EXPECT_EQ(HexDigit('%'), -1);
}

TEST(Text, WritesJSONStrings) {
  struct Case {
    const char *name;
    std::string in;
    // Wanted output for the default style and for kNumeric. The two differ only for backspace and
    // form feed.
    const char *shortControls, *numericControls;
  } cases[] = {
      {"plain", "abc", R"("abc")", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"line breaks and tab", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"backspace and form feed", "\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")",
       R"("\u0001\u001f\u0000")"},
      {"markup", "</script>&", R"("\u003c/script\u003e\u0026")", R"("\u003c/script\u003e\u0026")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")",
       R"("\u2028\u2029")"},
      {"valid UTF-8 kept", "gr\xC3\xBCn \xF0\x9F\x8C\xB1", "\"gr\xC3\xBCn \xF0\x9F\x8C\xB1\"",
       "\"gr\xC3\xBCn \xF0\x9F\x8C\xB1\""},
      {"each invalid byte replaced", "a\xFF\xC3z", R"("a\ufffd\ufffdz")", R"("a\ufffd\ufffdz")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with "x" proves that the function appends and leaves earlier content alone.
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.shortControls);
    out.clear();
    AppendJSONString(out, c.in, JSONControls::kNumeric);
    EXPECT_EQ(out, c.numericControls);
  }
}

TEST(Text, EscapesHTML) {
  std::string out = "<b>";
  // The length 12 carries the input past its NUL, which comes out as U+FFFD. The <b> already in
  // out is not escaped again. The wanted text is split before the f, as \xBD followed by f would
  // be read as one longer hex escape.
  AppendHTMLEscape(out, std::string("a&b<c>\"d'e\0f", 12));
  EXPECT_EQ(out, "<b>a&amp;b&lt;c&gt;&#34;d&#39;e\xEF\xBF\xBD"
                 "f");
}

// Each bad byte gets its own replacement character, not each bad sequence. The surrogate ED A0 80
// gives three, and the cut-off E2 82 gives two.
TEST(Text, ReplacesInvalidUTF8) {
  struct Case {
    const char *name;
    const char *in, *want;
  } cases[] = {
      {"valid text unchanged", "gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x8C\xB1",
       "gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x8C\xB1"},
      {"replacement character itself kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"overlong form, byte by byte", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at the end", "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::ReplaceInvalid(c.in), c.want);
  }
}

} // namespace
} // namespace text
