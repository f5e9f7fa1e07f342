// Lexing and parsing: trim markers and comments, literals, and the parse
// errors with the template's name and line.
#include "platform/template/parser.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tmpl {
namespace {

using testing::RunTemplate;

// Checks the lexer and parser mostly from outside: a text goes through RunTemplate without data,
// and the output shows how it was read. The error table uses the same path and looks for the
// message in the returned "ERROR: " text. The last test calls Parse directly, because the order
// and names of the trees don't show in any output.
TEST(TemplateParse, TrimMarkersAndComments) {
  // A dash trims only when a space parts it from the content, so {{-3}} is the number -3. Trimming
  // takes newlines as well as spaces: "a  \n {{- 1 -}} \n b" becomes "a1b".
  struct Case {
    const char *name;
    const char *text;
    const char *want;
  } cases[] = {
      {"both sides", "a  \n {{- 1 -}} \n b", "a1b"},
      {"left only", "a  {{- 1 }}  b", "a1  b"},
      {"minus without space is a number", "{{-3}}", "-3"},
      {"comment", "x{{/* c */}}y", "xy"},
      {"trimmed comment", "x \n{{- /* c\nd */ -}}\n y", "xy"},
      {"action over lines", "{{printf\n\"%d\"\n7}}", "7"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTemplate(c.text), c.want);
  }
}

// Integers print in decimal whatever base they were written in, and a character literal is its
// code: 'a' gives 97. The expected text of the escapes row is split before "A" because a C++ \x
// escape takes all hex digits that follow, so \xA9A would be read as one escape.
TEST(TemplateParse, Literals) {
  struct Case {
    const char *name;
    const char *text;
    const char *want;
  } cases[] = {
      {"int", "{{42}}", "42"},
      {"hex octal binary underscore", "{{0x1F}} {{0o17}} {{0b101}} {{1_000}}", "31 15 5 1000"},
      {"float", "{{1.5}} {{1e3}} {{.5}}", "1.5 1000 0.5"},
      {"char", "{{'a'}} {{'\\n'}}", "97 10"},
      {"string escapes", "{{\"a\\tb\\u00e9\\x41\"}}",
       "a\tb\xC3\xA9"
       "A"},
      {"raw string", "{{`a\\n`}}", "a\\n"},
      {"bools", "{{true}} {{false}}", "true false"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTemplate(c.text), c.want);
  }
}

// The number after the name is the line of the fault: a stray end after one newline is reported at
// t:2. A variable declared inside an if is gone after its end, and the else of a range doesn't
// count as inside the loop.
TEST(TemplateParse, ErrorsNameTheTemplateAndLine) {
  struct Case {
    const char *name;
    // Null marks the row whose text is too long to write out and is built in the loop.
    const char *text;
    const char *want;
  } cases[] = {
      {"unclosed action", "{{.X", "template: t:1: unclosed action"},
      {"unclosed if", "{{if .X}}", "template: t:1: unexpected EOF"},
      {"stray end", "a\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"stray else", "{{else}}", "template: t:1: unexpected {{else}}"},
      {"unknown function", "{{nofunc 1}}", "template: t:1: function \"nofunc\" not defined"},
      {"undefined variable", "{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"variable out of its scope", "{{if true}}{{$x := 1}}{{end}}{{$x}}",
       "template: t:1: undefined variable \"$x\""},
      {"constant in a later stage", "a\n{{.X | 1}}",
       "template: t:2: non executable command in pipeline stage 2"},
      {"comment not closing the action", "{{/* x */ .}}",
       "template: t:1: comment ends before closing delimiter"},
      {"unclosed comment", "{{/* x", "template: t:1: unclosed comment"},
      {"unterminated string", "{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"double definition", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
       "multiple definition of template \"a\""},
      {"missing condition", "{{if}}{{end}}", "template: t:1: missing value for if"},
      {"unclosed paren", "{{(1}}", "template: t:1: unclosed left paren"},
      {"too many range variables", "{{range $i, $e, $f := .}}{{end}}",
       "too many declarations in range"},
      {"bad number", "{{3x}}", "bad number syntax"},
      {"break outside range", "{{if true}}{{break}}{{end}}", "{{break}} outside {{range}}"},
      {"continue in a range's else", "{{range .}}{{else}}{{continue}}{{end}}",
       "{{continue}} outside {{range}}"},
      {"dot after a literal", "{{1.X}}", "bad number syntax"},
      {"nesting too deep", nullptr, "max expression depth exceeded"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A std::string must not be constructed from a null pointer, hence the empty text in its
    // place.
    std::string text = c.text ? c.text : "";
    // Wraps the 1 in 300 pairs of parentheses, which has to hit the parser's depth limit and come
    // back as an error.
    if (!c.text)
      text = "{{" + std::string(300, '(') + "1" + std::string(300, ')') + "}}";
    const std::string got = RunTemplate(text);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_EQ(got.rfind("ERROR: template: t:", 0), 0u) << got;
  }
}

TEST(TemplateParse, DefinitionsComeBeforeTheTemplateItself) {
  // Knows no function at all, which is enough because the texts below call none.
  const FuncLookup none = [](std::string_view) { return std::nullopt; };
  // The define and the block each yield a tree of their own, and the template itself comes last,
  // so three trees are expected.
  auto trees = Parse("page", "{{define \"a\"}}A{{end}}body{{block \"b\" .}}B{{end}}", none);
  ASSERT_TRUE(trees) << trees.error().message();
  ASSERT_EQ(trees->size(), 3u);
  EXPECT_EQ((*trees)[0].name, "a");
  EXPECT_EQ((*trees)[1].name, "b");
  EXPECT_EQ((*trees)[2].name, "page");
  // A definition keeps its own name and also the name of the text it was parsed from.
  EXPECT_EQ((*trees)[0].parseName, "page");
  // Blanks and comments alone count as empty, while a single action doesn't. back() picks the
  // template itself, since it follows its definitions.
  EXPECT_TRUE(IsEmptyTree(Parse("x", " {{/* c */}} \n", none)->back().root));
  EXPECT_FALSE(IsEmptyTree(Parse("x", " {{1}} ", none)->back().root));
}

} // namespace
} // namespace tmpl
