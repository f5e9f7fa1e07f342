// The meaning of the template language: lookups, variables, pipelines,
// control structures, definitions and builtins, and the execution errors.
#include "platform/template/exec.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tmpl {
namespace {

using testing::RunTemplate;

// Dot for the table-driven tests here. Rows rely on what it lacks as well as on what it holds:
// there is no key Missing, while Nil is a key whose value is nil. M lists y before x, so output in
// the order x, y shows that a range sorts the keys. Link is a record rather than a map, which
// decides whether an unknown name is an error.
Value sampleData() {
  return Value(Value::Map{
      {"Name", Value("Ann")},
      {"Zero", Value(0)},
      {"F", Value(1.5f)},
      {"L", Value(Value::List{Value("a"), Value("b")})},
      {"Empty", Value(Value::List{})},
      {"M", Value(Value::Map{{"y", Value(2)}, {"x", Value(1)}})},
      {"Link", Value::MakeRecord({{"Label", Value("Home")}, {"NewTab", Value(true)}})},
      {"Nested", Value(Value::Map{{"Inner", Value::MakeRecord({{"Deep", Value("d")}})}})},
      {"Nil", Value()},
  });
}

// In runCases, want is the exact output. ErrorsNameTheNode looks for it anywhere in the message.
struct Case {
  const char *name;
  const char *text;
  const char *want;
};

// Rows can't affect each other: RunTemplate builds a new Engine per call, so two rows may both
// define a template "x", and the data is const. A mismatch doesn't stop the loop, and the trace
// names the row that failed.
void runCases(std::span<const Case> cases) {
  const Value data = sampleData();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTemplate(c.text, data), c.want);
  }
}

// An unknown map key yields no value, and so does any path below it, so .Missing.X.Y prints
// nothing instead of failing. The same slip on a record is an error, as ErrorsNameTheNode shows
// with .Link.Nope.
TEST(TemplateExec, LookupsIntoMapsAndRecords) {
  const Case cases[] = {
      {"key", "{{.Name}}", "Ann"},
      {"dotted path through map and record", "{{.Nested.Inner.Deep}}", "d"},
      {"record field", "{{.Link.Label}}", "Home"},
      {"missing key prints nothing", "[{{.Missing}}]", "[]"},
      {"below a missing key is no value", "[{{.Missing.X.Y}}]", "[]"},
      {"nil value prints nothing", "[{{.Nil}}]", "[]"},
      {"dollar is the data", "{{with .Link}}{{$.Name}}{{end}}", "Ann"},
      {"chain after parentheses", "{{(.Nested).Inner.Deep}}", "d"},
  };
  runCases(cases);
}

// A piped value is added after the written arguments: "abc" | printf "%s-%s" "x" calls printf with
// "x" and then "abc", giving x-abc. A plain = inside a block changes the outer variable, so $x is
// still 3 after the end.
TEST(TemplateExec, VariablesAndPipelines) {
  const Case cases[] = {
      {"declare and assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"assignment inside a block reaches out", "{{$x := 1}}{{if true}}{{$x = 3}}{{end}}{{$x}}",
       "3"},
      {"declared in with", "{{with $l := .Link}}{{$l.Label}}{{end}}", "Home"},
      {"pipeline passes the last argument", "{{\"abc\" | printf \"%s-%s\" \"x\"}}", "x-abc"},
      {"parenthesised argument", "{{printf \"%d\" (len .L)}}", "2"},
      {"function result then field", "{{(index .L 1)}}", "b"},
      {"variable fields", "{{$n := .Nested}}{{$n.Inner.Deep}}", "d"},
  };
  runCases(cases);
}

// A literal < that opens no tag is written as &lt; while > stays, hence &lt;a> in the range and
// block rows. In the nested loop dot is an integer, so the list has to be reached through $. The
// recursion row prints the length of .L, then of its tail: 2, 1, and the empty list ends it.
TEST(TemplateExec, ControlStructures) {
  const Case cases[] = {
      {"if else if else", "{{if .Zero}}a{{else if .Missing}}b{{else if .Name}}c{{else}}d{{end}}",
       "c"},
      {"if on empty list", "{{if .Empty}}y{{else}}n{{end}}", "n"},
      {"with sets dot", "{{with .Link}}{{.Label}}{{end}}", "Home"},
      {"with else keeps dot", "{{with .Missing}}x{{else}}{{.Name}}{{end}}", "Ann"},
      {"else with", "{{with .Missing}}x{{else with .Name}}{{.}}{{end}}", "Ann"},
      {"range list", "{{range .L}}<{{.}}>{{end}}", "&lt;a>&lt;b>"},
      {"range index and element", "{{range $i, $e := .L}}{{$i}}={{$e}};{{end}}", "0=a;1=b;"},
      {"range map in key order", "{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "x1y2"},
      {"range map values", "{{range .M}}{{.}}{{end}}", "12"},
      {"range else on empty", "{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"range else on missing", "{{range .Missing}}x{{else}}none{{end}}", "none"},
      {"range over an integer", "{{range 3}}{{.}}{{end}}", "012"},
      {"break", "{{range .L}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"continue", "{{range .L}}{{if eq . \"a\"}}{{continue}}{{end}}{{.}}{{end}}", "b"},
      {"break leaves only its own loop",
       "{{range $i := 2}}{{range $.L}}{{break}}{{end}}{{$i}}{{end}}", "01"},
      {"define and template", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" 5}}", "[5]"},
      {"template without data", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\"}}", "[]"},
      {"block", "{{block \"b\" .Name}}<{{.}}>{{end}}", "&lt;Ann>"},
      {"recursion",
       "{{define \"r\"}}{{if .}}{{len .}}{{template \"r\" (slice . 1)}}{{end}}{{end}}"
       "{{template \"r\" .L}}",
       "21"},
  };
  runCases(cases);
}

// The index .L 99 arguments would fail if evaluated, so those rows also prove that and and or stop
// early. Results are still HTML-escaped on output: urlquery makes a+b%26c, and the plus then
// becomes &#43;. The html builtin is the exception, as its result isn't escaped a second time. A
// missing value prints nothing by itself, but print turns it into <nil>.
TEST(TemplateExec, Builtins) {
  const Case cases[] = {
      {"and returns the first false", "{{and 1 0 (index .L 99)}}", "0"},
      {"and returns the last", "{{and 1 \"x\"}}", "x"},
      {"or returns the first true", "{{or 0 \"\" \"y\" (index .L 99)}}", "y"},
      {"not", "{{not .Zero}} {{not .Name}}", "true false"},
      {"len", "{{len .L}} {{len .M}} {{len .Name}}", "2 2 3"},
      {"index list map nested", "{{index .L 1}} {{index .M \"y\"}} [{{index .M \"z\"}}]", "b 2 []"},
      {"index string gives a byte", "{{index .Name 0}}", "65"},
      {"slice", "{{slice .L 1}} {{slice .Name 1 2}} {{slice .L}}", "[b] n [a b]"},
      {"eq with several arguments", "{{eq 3 1 2 3}} {{eq \"a\" \"b\"}}", "true false"},
      {"eq float widths", "{{eq .F 1.5}}", "true"},
      {"eq with missing value", "{{eq .Missing \"x\"}}", "false"},
      {"ne lt le gt ge", "{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}}",
       "true true true true false"},
      {"print", "{{print 1 2 \"a\" 3}}", "1 2a3"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"printf", "{{printf \"%.2f|%5s|%v\" .F \"x\" .L}}", "1.50|    x|[a b]"},
      {"html builtin escapes once", "{{html \"<a>\"}}", "&lt;a&gt;"},
      {"html builtin with arguments", "{{html 1 \"<\"}}", "1&lt;"},
      {"js builtin", "{{js \"a'b<\"}}", "a\\&#39;b\\u003C"},
      {"urlquery builtin", "{{urlquery \"a b&c\"}}", "a&#43;b%26c"},
      {"urlquery keeps unreserved bytes only", "{{urlquery \"-_.~/\xC3\xA9\"}}", "-_.~%2F%C3%A9"},
      {"print of missing", "{{print .Missing}}", "&lt;nil&gt;"},
  };
  runCases(cases);
}

// Only the first row spells out the whole prefix. In t:1:2 the column counts from zero, so 2 is
// the spot just behind the opening braces. Comparison is strict about kinds: 1 against 1.5 is an
// error, although a float32 and a float64 compare well in Builtins.
TEST(TemplateExec, ErrorsNameTheNode) {
  const Case cases[] = {
      {"missing record field", "{{.Link.Nope}}",
       "ERROR: template: t:1:2: executing \"t\" at <.Link.Nope>: can't evaluate field Nope in type "
       "record"},
      {"field of text", "{{.Name.X}}", "can't evaluate field X in type string"},
      {"index out of range", "{{index .L 5}}", "error calling index: index out of range: 5"},
      {"int against float", "{{eq 1 1.5}}", "error calling eq: incompatible types for comparison"},
      {"lt on lists", "{{lt .L .L}}", "error calling lt: invalid type for comparison"},
      {"eq on lists", "{{eq .L .L}}", "error calling eq: non-comparable type"},
      {"len of a number", "{{len 3}}", "error calling len: len of type int"},
      {"wrong argument count", "{{not 1 2}}", "wrong number of args for not: want 1 got 2"},
      {"argument to a field", "{{.Name 1}}",
       "Name has arguments but cannot be invoked as function"},
      {"argument to a constant", "{{1 2}}", "can't give argument to non-function 1"},
      {"nil command", "{{nil}}", "nil is not a command"},
      {"range over text", "{{range .Name}}{{end}}", "range can't iterate over Ann"},
      {"embed outside a layout", "{{embed}}", "embed called where there is no page to embed"},
      {"runaway recursion", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
       "exceeded maximum template depth (256)"},
  };
  const Value data = sampleData();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RunTemplate(c.text, data);
    // A match at position 0 means the text starts with this prefix. RunTemplate puts ERROR: before
    // failures of both AddTemplate and Execute, so this check doesn't tell the two stages apart.
    EXPECT_EQ(got.rfind("ERROR: template: t:", 0), 0u) << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

TEST(TemplateExec, CustomFunctions) {
  Engine e("", ".html");
  e.AddFunc("twice", [](std::span<const Value> args) -> base::Result<Value> {
    // The count is tested first, because args[0] may not be touched when the span is empty.
    if (args.size() != 1 || args[0].kind() != Value::Kind::kInt)
      return base::Fail("want one int");
    return Value(args[0].AsInt() * 2);
  });
  e.AddFunc("boom", [](std::span<const Value>) -> base::Result<Value> {
    // A function may throw as well as return a failure. Execute has to turn the exception into an
    // error result, or it would escape into this test.
    throw std::runtime_error("thrown");
  });
  e.AddFunc("raw", [](std::span<const Value>) -> base::Result<Value> {
    // A value made by Value::HTML is written as it is. As plain text, its angle brackets would
    // come out escaped.
    return Value::HTML("<sup>3</sup>");
  });
  // In 3 | twice the piped 3 is the sole argument, so the size check in twice passes and the
  // result is 6.
  ASSERT_TRUE(e.AddTemplate("ok", "{{twice 21}} {{3 | twice}} {{raw}}"));
  ASSERT_TRUE(e.AddTemplate("bad", "{{twice \"x\"}}"));
  ASSERT_TRUE(e.AddTemplate("throws", "{{boom}}"));
  std::string out;
  ASSERT_TRUE(e.Execute(out, "ok", Value()));
  EXPECT_EQ(out, "42 6 <sup>3</sup>");
  // The marker shows that a failed Execute leaves the caller's string alone, with no partial
  // output in it.
  out = "keep";
  auto st = e.Execute(out, "bad", Value());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("error calling twice: want one int"), std::string::npos);
  EXPECT_EQ(out, "keep");
  st = e.Execute(out, "throws", Value());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("error calling boom: thrown"), std::string::npos);
}

} // namespace
} // namespace tmpl
