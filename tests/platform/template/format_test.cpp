// Go's fmt verbs over template values: printf verbs with flags, width and
// precision, and where print puts its spaces.
#include "platform/template/format.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tmpl {
namespace {

// Zero padding goes between sign and digits, and the sign counts towards the width: -42 under %05d
// is -0042. Halves that are exact in binary round to even, so 2.5 gives 2 and 0.25 gives 0.2. A
// bad call is reported inside the output: a wrong type, a missing argument and a surplus one each
// leave their own %! note.
TEST(TemplateFormat, PrintfVerbsFlagsWidthAndPrecision) {
  struct Case {
    const char *format;
    std::vector<Value> args;
    const char *want;
  } cases[] = {
      {"%d|%5d|%-5d|%05d|%+d",
       {Value(42), Value(42), Value(42), Value(-42), Value(5)},
       "42|   42|42   |-0042|+5"},
      {"%x %X %#x %x %o %b",
       {Value(255), Value(255), Value(255), Value(-255), Value(8), Value(5)},
       "ff FF 0xff -ff 10 101"},
      {"%s|%q|%x|%5s|%.2s",
       {Value("a"), Value("a\"b\n"), Value("hi"), Value("ab"), Value("abc")},
       "a|\"a\\\"b\\n\"|6869|   ab|ab"},
      {"%v %t %v", {Value(true), Value(false), Value()}, "true false <nil>"},
      {"%f|%.2f|%8.3f|%.0f|%.1f",
       {Value(3.14159), Value(59.666668f), Value(3.14159), Value(2.5), Value(0.25)},
       "3.141590|59.67|   3.142|2|0.2"},
      {"%e|%.2e|%g|%g|%.3g|%g",
       {Value(1234.5678), Value(1234.5678), Value(1234.5678), Value(1e-7), Value(1234.5678),
        Value(59.666668f)},
       "1.234568e+03|1.23e+03|1234.5678|1e-07|1.23e+03|59.666668"},
      {"%v|%d|%v",
       {Value(Value::List{Value(1), Value("a")}), Value(Value::List{Value(1), Value(2)}),
        Value(Value::Map{{"k", Value(1.5)}})},
       "[1 a]|[1 2]|map[k:1.5]"},
      {"%c|%q|%U", {Value(65), Value(65), Value(0x41)}, "A|'A'|U+0041"},
      {"100%%", {}, "100%"},
      {"%d", {Value("x")}, "%!d(string=x)"},
      {"%s", {Value()}, "%!s(<nil>)"},
      {"%d %d", {Value(1)}, "1 %!d(MISSING)"},
      {"%d", {Value(1), Value("a")}, "1%!(EXTRA string=a)"},
      {"%", {}, "%!(NOVERB)"},
      {"%*d", {Value(4), Value(7)}, "   7"},
  };
  for (const Case &c : cases) {
    // The format serves as the row's name. "%d" occurs twice, so tell those rows apart by the
    // wanted text.
    SCOPED_TRACE(c.format);
    std::string out;
    AppendSprintf(out, c.format, c.args);
    EXPECT_EQ(out, c.want);
  }
}

// AppendSprint puts a space between two neighbours only if neither is text: 1, "a", 2 gives 1a2,
// but 1, 2 gives 1 2. Nil counts as non-text. AppendSprintln puts a space between all neighbours
// and ends with a line break.
TEST(TemplateFormat, SprintSpacesOnlyBetweenNonText) {
  struct Case {
    const char *name;
    std::vector<Value> args;
    const char *want;
    const char *wantln;
  } cases[] = {
      {"numbers", {Value(1), Value(2)}, "1 2", "1 2\n"},
      {"texts", {Value("a"), Value("b")}, "ab", "a b\n"},
      {"mixed", {Value(1), Value("a"), Value(2)}, "1a2", "1 a 2\n"},
      {"nil is not text", {Value(), Value(3)}, "<nil> 3", "<nil> 3\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendSprint(out, c.args);
    EXPECT_EQ(out, c.want);
    // A fresh string is needed, since both functions append to what they are given.
    std::string ln;
    AppendSprintln(ln, c.args);
    EXPECT_EQ(ln, c.wantln);
  }
}

} // namespace
} // namespace tmpl
