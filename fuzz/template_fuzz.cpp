// Fuzzes parsing, escaping and execution together: the input is a template
// text, rendered alone and inside a layout with data full of hostile text.
//
// Besides crashes and sanitizer reports it checks one property of the
// escaping: text values carry the marker "<q7z>", which no context may let
// through as it is (raw HTML values are the only ones inserted unescaped,
// and none of them holds the marker). Inputs that mention the marker
// themselves are not checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/template/engine.hpp"

namespace {

constexpr std::string_view kMarker = "<q7z>";

tmpl::Value hostileData() {
  using tmpl::Value;
  const Value hostile("</script><q7z>\" onmouseover='x' javascript:alert(1) </style><!-- ${x}`");
  return Value(Value::Map{
      {"S", hostile},
      {"U", Value("javascript:alert(1)<q7z>")},
      {"H", Value::HTML("<b>raw</b>")},
      {"F", Value(59.666668f)},
      {"D", Value(1e300)},
      {"I", Value(-42)},
      {"B", Value(true)},
      {"N", Value()},
      {"L", Value(Value::List{hostile, Value(1.5f), Value(2), Value::HTML("<i>")})},
      {"M", Value(Value::Map{{"a", hostile}, {"b", Value(3)}})},
      {"R", Value::MakeRecord({{"Label", hostile}, {"NewTab", Value(false)}})},
      {"T", Value(ktime::Instant::FromUnix(1700000000, 5, ktime::Zone::Fixed(-18000)))},
  });
}

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t i = s.find(what); i != std::string_view::npos; i = s.find(what, i + 1))
    ++n;
  return n;
}

// Execution is skipped for inputs that could run for very long by design
// (nested ranges over big counts, templates calling themselves several times):
// the language allows them and they are not faults.
bool boundedRun(std::string_view text) {
  if (count(text, "range") > 3 || count(text, "template") + count(text, "block") > 1)
    return false;
  int digits = 0;
  for (char c : text) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 2)
      return false;
  }
  return true;
}

void check(std::string_view text, const std::string &out) {
  if (text.find("q7z") != std::string_view::npos)
    return;
  if (out.find(kMarker) != std::string::npos) {
    std::fprintf(stderr, "unescaped value in output:\n%s\n", out.c_str());
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  static const tmpl::Value values = hostileData();
  tmpl::Engine engine("", ".html");
  engine.AddFunc("raw", [](std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
    return tmpl::Value::HTML("<u>raw</u>");
  });
  engine.AddFunc("divide", [](std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
    return tmpl::Value::HTML("1 * 10<sup>3</sup>");
  });
  engine.AddFunc("fail", [](std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
    return base::Fail("failed");
  });
  if (!engine.AddTemplate("base", "<main>{{embed}}</main>"))
    std::abort();
  if (!engine.AddTemplate("page", text) || !boundedRun(text))
    return 0;
  std::string out = "prefix";
  if (engine.Execute(out, "page", values)) {
    check(text, out);
  } else if (out != "prefix") {
    std::fprintf(stderr, "a failed run changed the output\n");
    std::abort();
  }
  out.clear();
  if (engine.Render(out, "page", values, "base"))
    check(text, out);
  else if (!out.empty())
    std::abort();
  return 0;
}
