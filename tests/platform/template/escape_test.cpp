// Contextual escaping: per context, hostile values and the exact output, and
// the templates whose contexts cannot be followed, refused when loaded.
#include "platform/template/escaper.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tmpl {
namespace {

using testing::RunTemplate;

const char *const kScript = "</script><script>alert(1)</script>";
// Closes a double-quoted attribute and starts a handler. Its last quote is left open so that the
// template's own closing quote would complete the markup.
const char *const kAttrBreak = "\" onmouseover=\"x";
const char *const kJSURL = "javascript:alert(1)";
// The same idea for single quotes: inside '...' it would end the string, call alert and open a new
// string, leaving valid script around it.
const char *const kQuoteBreak = "'-alert(1)-'";
const char *const kStyleEnd = "</style>";
const char *const kCommentOpen = "<!--";

// One template run: text is executed with data as the dot. want is the complete output for
// runCases, but only a part of the error message in the load error test at the end.
struct Case {
  const char *name;
  const char *text;
  Value data;
  const char *want;
};

// Compares the whole output, so fixed template text that changes by mistake fails as well as a
// badly escaped value. A template that is refused also fails here, because RunTemplate then
// returns a string starting with "ERROR: ".
void runCases(std::span<const Case> cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTemplate(c.text, c.data), c.want);
  }
}

TEST(TemplateEscape, HTMLText) {
  // The NUL case passes the length 4 explicitly, since a plain C string would stop after "a+b".
  // The NUL comes out as U+FFFD, the three bytes EF BF BD. With "{{. | html}}" the value must be
  // escaped once: a second pass would turn "&lt;" into "&amp;lt;".
  const Case cases[] = {
      {"script", "{{.}}", Value(kScript), "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"attribute break", "{{.}}", Value(kAttrBreak), "&#34; onmouseover=&#34;x"},
      {"quotes", "{{.}}", Value(kQuoteBreak), "&#39;-alert(1)-&#39;"},
      {"comment opener", "{{.}}", Value(kCommentOpen), "&lt;!--"},
      {"plus and NUL", "{{.}}", Value(std::string("a+b\0", 4)), "a&#43;b\xEF\xBF\xBD"},
      {"raw html goes in as it is", "<p>{{.}}</p>", Value::HTML("<b>bold</b>"),
       "<p><b>bold</b></p>"},
      {"numbers", "{{.}}", Value(2.5f), "2.5"},
      {"html comments are dropped", "a<!-- {{.}} -->b", Value(kScript), "ab"},
      {"stray < in template text", "a < b", Value(), "a &lt; b"},
      {"doctype kept", "<!DOCTYPE html><p>", Value(), "<!DOCTYPE html><p>"},
      {"predefined html is not doubled", "{{. | html}}", Value("<a>"), "&lt;a&gt;"},
  };
  runCases(cases);
}

// Browsers decode entities in title and textarea but read no tags there except the end tag. Markup
// that passes unchanged in a paragraph is therefore escaped here. Its existing entities are kept,
// so "&amp;" does not become "&amp;amp;". A block takes on the context of the place where it is
// written.
TEST(TemplateEscape, RCDATA) {
  const Case cases[] = {
      {"title", "<title>{{.}}</title>", Value(kScript),
       "<title>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
      {"raw html is text in a title", "<title>{{.}}</title>", Value::HTML("<b>&amp;</b>"),
       "<title>&lt;b&gt;&amp;&lt;/b&gt;</title>"},
      {"textarea", "<textarea>{{.}}</textarea>", Value("</textarea><script>"),
       "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      {"block in a title", "<title>{{block \"title\" .}}{{.}}{{end}}</title>", Value(kCommentOpen),
       "<title>&lt;!--</title>"},
  };
  runCases(cases);
}

// The quoting decides how much must be escaped. Without quotes, a space would end the value, so it
// becomes "&#32;", and '=' becomes "&#61;". ZgotmplZ is the visible marker put in place of a value
// that is refused.
TEST(TemplateEscape, Attributes) {
  // An unquoted value cannot be left empty, because the browser would take what follows as the
  // value, so the marker fills the gap. Raw HTML loses its tags but keeps its entities, as "bold
  // &amp; x" shows. In the conditional case the missing else is a branch that writes nothing after
  // '=', and the template must still load.
  const Case cases[] = {
      {"double quoted", "<p title=\"{{.}}\">", Value(kAttrBreak),
       "<p title=\"&#34; onmouseover=&#34;x\">"},
      {"single quoted", "<p title='{{.}}'>", Value(kQuoteBreak),
       "<p title='&#39;-alert(1)-&#39;'>"},
      {"unquoted", "<p title={{.}}>", Value(kAttrBreak),
       "<p title=&#34;&#32;onmouseover&#61;&#34;x>"},
      {"unquoted empty value", "<p title={{.}}>", Value(""), "<p title=ZgotmplZ>"},
      {"raw html loses its tags", "<p title=\"{{.}}\">", Value::HTML("<b>bold</b> &amp; x"),
       "<p title=\"bold &amp; x\">"},
      {"raw html unquoted", "<p title={{.}}>", Value::HTML("<b>a b</b>"), "<p title=a&#32;b>"},
      {"attribute name", "<input {{.}}>", Value("checked"), "<input checked>"},
      {"event handler name refused", "<input {{.}}>", Value("onclick"), "<input ZgotmplZ>"},
      {"hostile name refused", "<input {{.}}>", Value(kAttrBreak), "<input ZgotmplZ>"},
      {"conditional attribute value", "<p title={{if .}}{{.}}{{end}}>", Value("a b"),
       "<p title=a&#32;b>"},
  };
  runCases(cases);
}

// What a value may do depends on where it stands in the URL. At the start it could choose the
// scheme, so a refused one is replaced by "#ZgotmplZ", which is a mere fragment. After a fixed
// prefix such as "/u/" it can no longer do so and is only normalised. After '?' the separators are
// escaped too: "a&b c/d" becomes "a%26b%20c%2fd".
TEST(TemplateEscape, URLs) {
  // Normalising keeps an existing "%41" and turns a space into "%20"; the '&' becomes "&amp;" only
  // through the attribute escaping that follows. The srcset value is split at commas and each
  // candidate is judged by itself, so "/a.png 2x" stays while "javascript:x 1x" is replaced
  // together with its size.
  const Case cases[] = {
      {"javascript scheme", "<a href=\"{{.}}\">", Value(kJSURL), "<a href=\"#ZgotmplZ\">"},
      {"scheme in upper case", "<form action=\"{{.}}\">", Value("JAVASCRIPT:x"),
       "<form action=\"#ZgotmplZ\">"},
      {"unquoted src", "<img src={{.}}>", Value(kJSURL), "<img src=#ZgotmplZ>"},
      {"data attribute heuristics", "<div data-url=\"{{.}}\">", Value(kJSURL),
       "<div data-url=\"#ZgotmplZ\">"},
      {"http kept and normalised", "<a href=\"{{.}}\">", Value("https://x.org/a b?q=1&r=%41"),
       "<a href=\"https://x.org/a%20b?q=1&amp;r=%41\">"},
      {"attribute break percent-encoded", "<a href=\"{{.}}\">", Value(kAttrBreak),
       "<a href=\"%22%20onmouseover=%22x\">"},
      {"query part escaped", "<a href=\"/search?q={{.}}\">", Value("a&b c/d"),
       "<a href=\"/search?q=a%26b%20c%2fd\">"},
      {"path after a fixed prefix is normalised only", "<a href=\"/u/{{.}}\">",
       Value("javascript:x"), "<a href=\"/u/javascript:x\">"},
      {"raw html escaped as a URL", "<a href=\"{{.}}\">", Value::HTML("<b>"),
       "<a href=\"%3cb%3e\">"},
      {"srcset", "<img srcset=\"{{.}}\">", Value("/a.png 2x, javascript:x 1x"),
       "<img srcset=\"/a.png 2x,#ZgotmplZ\">"},
  };
  runCases(cases);
}

TEST(TemplateEscape, JavaScript) {
  const Value labels(Value::List{Value("01/02"), Value("02/02")});
  // 59.666668f has no exact float form. Widened to double it would print as 59.66666793823242, so
  // the short digits in the output show that the list keeps its float precision.
  const Value floats(Value::List{Value(59.666668f), Value(1.5f)});
  // Numbers and null get a space on both sides so that they cannot merge with a neighbouring word.
  // In handler attributes two escapings follow each other: a quote first becomes \" for the
  // script, then \&#34; for the attribute. An empty regexp becomes (?:), because "//" would start
  // a comment. A dropped line comment leaves its newline, which can end a statement. The slash
  // after a value is read as division, the one after '=' as the start of a regexp.
  const Case cases[] = {
      {"text becomes a string that cannot end the script", "<script>var x = {{.}};</script>",
       Value(kScript),
       "<script>var x = "
       "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
      {"list of text becomes an array", "<script>const days = {{.}};</script>", labels,
       "<script>const days = [\"01/02\",\"02/02\"];</script>"},
      {"float32 list keeps short digits", "<script>const v = {{.}};</script>", floats,
       "<script>const v = [59.666668,1.5];</script>"},
      {"numbers are padded off keywords", "<script>var n = {{.}};</script>", Value(5),
       "<script>var n =  5 ;</script>"},
      {"nil is null", "<script>var n = {{.}};</script>", Value(),
       "<script>var n =  null ;</script>"},
      {"record becomes an object", "<script>var l = {{.}};</script>",
       Value::MakeRecord({{"Label", Value("x")}, {"NewTab", Value(false)}}),
       "<script>var l = {\"Label\":\"x\",\"NewTab\":false};</script>"},
      {"raw html is a string in script", "<script>var h = {{.}};</script>",
       Value::HTML("<b>bold</b>"),
       "<script>var h = \"\\u003cb\\u003ebold\\u003c/b\\u003e\";</script>"},
      {"inside a double-quoted string", "<script>var s = \"{{.}}\";</script>", Value(kScript),
       "<script>var s = "
       "\"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
      {"inside a single-quoted string", "<script>var s = '{{.}}';</script>", Value(kQuoteBreak),
       "<script>var s = '\\u0027-alert(1)-\\u0027';</script>"},
      {"raw html inside a string", "<script>var s = \"{{.}}\";</script>", Value::HTML("<b>"),
       "<script>var s = \"\\u003cb\\u003e\";</script>"},
      {"single-quoted handler", "<a onclick='f({{.}})'>", Value(kQuoteBreak),
       "<a onclick='f(&#34;&#39;-alert(1)-&#39;&#34;)'>"},
      {"inside a regexp", "<script>var r = /{{.}}/;</script>", Value("a.b"),
       "<script>var r = /a\\.b/;</script>"},
      {"empty regexp", "<script>var r = /{{.}}/;</script>", Value(""),
       "<script>var r = /(?:)/;</script>"},
      {"event handler attribute", "<button onclick=\"f({{.}})\">", Value(kAttrBreak),
       "<button onclick=\"f(&#34;\\&#34; onmouseover=\\&#34;x&#34;)\">"},
      {"script comments dropped", "<script>/* {{.}} */var a;// x\nb</script>", Value(kScript),
       "<script>  var a;\nb</script>"},
      {"end tag in a script string literal is guarded",
       "<script>var s = \"</script><!--\";</script>", Value(),
       "<script>var s = \"\\x3C/script>\\x3C!--\";</script>"},
      {"division after a value", "<script>var a = {{.}} / 2;</script>", Value(4),
       "<script>var a =  4  / 2;</script>"},
      // Browsers run a script whose type is empty as JavaScript.
      {"empty script type is JavaScript", "<script type=\"\">var a = {{.}};</script>",
       Value("1;alert(1)"), "<script type=\"\">var a = \"1;alert(1)\";</script>"},
      {"script type from a value is JavaScript", "<script type=\"{{.}}\">var a = {{.}};</script>",
       Value(""), "<script type=\"\">var a = \"\";</script>"},
      {"other script types hold text", "<script type=\"text/plain\">{{.}}</script>",
       Value("</script><b>"), "<script type=\"text/plain\">&lt;/script&gt;&lt;b&gt;</script>"},
  };
  runCases(cases);
}

// Outside strings, a value with risky content is not escaped but replaced as a whole by ZgotmplZ.
// Inside url() the scheme is checked as in a link.
TEST(TemplateEscape, CSS) {
  // In a CSS string the characters become hex escapes. An escape takes in any hex digits that
  // follow, so the last one, "\3e ", ends with a space. "\2f" needs none before "style", because
  // 's' is not a hex digit.
  const Case cases[] = {
      {"plain value", "<style>p { color: {{.}} }</style>", Value("red"),
       "<style>p { color: red }</style>"},
      {"end tag refused", "<style>p { color: {{.}} }</style>", Value(kStyleEnd),
       "<style>p { color: ZgotmplZ }</style>"},
      {"expression refused", "<style>p { width: {{.}} }</style>", Value("expression(alert(1))"),
       "<style>p { width: ZgotmplZ }</style>"},
      {"style attribute", "<p style=\"color: {{.}}\">", Value(kAttrBreak),
       "<p style=\"color: ZgotmplZ\">"},
      {"raw html refused", "<p style=\"color: {{.}}\">", Value::HTML("<b>"),
       "<p style=\"color: ZgotmplZ\">"},
      {"inside a CSS string", "<style>p { font-family: \"{{.}}\" }</style>", Value(kStyleEnd),
       "<style>p { font-family: \"\\3c\\2fstyle\\3e \" }</style>"},
      {"css url", "<style>p { background: url({{.}}) }</style>", Value(kJSURL),
       "<style>p { background: url(#ZgotmplZ) }</style>"},
      {"css comment dropped", "<style>/* {{.}} */p{}</style>", Value(kStyleEnd),
       "<style>  p{}</style>"},
  };
  runCases(cases);
}

// The body of "v" is a bare {{.}} that says nothing about its surroundings, so the escaping has to
// come from each call. The same definition yields a quoted string in a script, entities in a
// paragraph and a filtered URL in href. One escaped form stored per name would be wrong for the
// other places.
TEST(TemplateEscape, TemplateCallsAreEscapedForTheirContext) {
  const Case cases[] = {
      {"called in script",
       "{{define \"v\"}}{{.}}{{end}}<script>var x = {{template \"v\" .}};</script>", Value(kScript),
       "<script>var x = "
       "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
      {"same template in text", "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p>",
       Value("<i>"), "<p>&lt;i&gt;</p>"},
      {"called in an attribute", "{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">",
       Value(kJSURL), "<a href=\"#ZgotmplZ\">"},
  };
  runCases(cases);
}

// The escaper settles each action's context before any data is seen, so every path to a point must
// arrive in the same context. Where paths disagree the template is refused instead of one being
// guessed.
TEST(TemplateEscape, UndecidableContextsAreLoadErrors) {
  const Case cases[] = {
      {"if branches end apart", "a\n{{if .}}<a href=\"{{end}}\">", Value(),
       "ERROR: template: t:2: {{if}} branches end in different contexts"},
      {"range body ends elsewhere", "{{range .}}<a{{end}}", Value(),
       "ERROR: template: t:1: on range loop re-entry:"},
      {"break in another context", "{{range .}}<a{{if .}}{{break}}{{end}}>{{end}}", Value(),
       "ERROR: template: t:1: at range loop break: {{range}} branches end in different contexts"},
      {"template ends in script", "<script>var a", Value(),
       "ERROR: template: t:1: ends in a non-text context: {stateJS"},
      {"unclosed attribute", "<a title=\"{{.}}", Value(), "ends in a non-text context"},
      {"ambiguous place in a URL", "<a href=\"{{if .}}/x?{{else}}/y{{end}}{{.}}\">", Value(),
       "appears in an ambiguous context within a URL"},
      {"ambiguous slash", "<script>{{if .}}x{{else}}+{{end}}/a/</script>", Value(),
       "'/' could start a division or regexp"},
      {"template literal", "<script>`{{.}}`</script>", Value(), "appears in a JS template literal"},
      {"quote in an attribute name", "<a x'y=1>", Value(), "in attribute name"},
      {"quote in an unquoted value", "<a title=x'y>", Value(), "in unquoted attr"},
      {"html builtin in an unquoted value", "<a title={{. | html}}>", Value(),
       "predefined escaper \"html\" disallowed in template"},
      {"html builtin not last", "{{html . | print}}", Value(),
       "predefined escaper \"html\" disallowed in template"},
      {"embed outside HTML text", "<script>{{embed}}</script>", Value(),
       "{{embed}} is called outside HTML text"},
      {"undefined template", "{{template \"nope\"}}", Value(), "no such template \"nope\""},
      {"line of a bad text run", "a\nb\n<a x\"y>", Value(), "ERROR: template: t:3:"},
  };
  // runCases does not fit here, because want holds only the telling part of the message and some
  // messages go on after it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RunTemplate(c.text, c.data);
    // With position 0, rfind matches only at the very start. This rules out a template that was
    // accepted and whose output merely contains the wanted words, and it ties the error to
    // template t.
    EXPECT_EQ(got.rfind("ERROR: template: t", 0), 0u) << got;
    // The place is not fixed, since some cases give the message from its beginning and others only
    // a phrase from the middle.
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

} // namespace
} // namespace tmpl
