/*
 * Checks the helpers behind the pages: the floored mean of past days, the escaping of notice texts
 * and the placing of links under a base. Most tests walk a table of named cases, and the trace
 * names the row that failed. The last test runs the link helper through the template engine
 * instead of calling it directly. There the engine gets its functions and templates first and is
 * handed over with UsePageEngine before a page is rendered.
 */
#include "kelvara/pages/pages.hpp"

#include "kelvara/pages/admin.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/template/engine.hpp"

namespace kelvara {
namespace {

TEST(AverageExcludingCurrentDay, MeanOfAllButTheLastFlooredToTwoDecimals) {
  struct Case {
    const char *name;
    std::vector<float> data;
    float want;
  };
  // The last element is dropped, the rest averaged, and the mean scaled by 100, floored and scaled
  // back. For {1, 2, 2, 5} that is 5 / 3 = 1.666, then 166, then 1.66. Flooring takes -100.1 to
  // -101, hence -1.01 where truncation would give -1. With nothing left to average the result is
  // 0. 3e38 fits a float, but a hundred times that does not and becomes infinite.
  const Case cases[] = {
      {"whole mean", {8, 12, 4, 2}, 8.0f},
      {"floored, not rounded", {1, 2, 2, 5}, 1.66f},
      {"the last day is left out", {10, 12.5f, 11, 3}, 11.16f},
      {"single-precision sum", {1.005f, 2.004f, 7}, 1.5f},
      {"only the current day", {3}, 0.0f},
      {"no days", {}, 0.0f},
      {"the current day's value plays no part", {4, 1e30f}, 4.0f},
      {"negative means floor towards minus infinity", {-1.001f, 0}, -1.01f},
      {"a mean beyond the float range after scaling", {3e38f, 0}, INFINITY},
      {"the same below zero", {-3e38f, 0}, -INFINITY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, with no tolerance, so a change in the order or precision of the
    // arithmetic can fail a row.
    EXPECT_EQ(averageExcludingCurrentDay(c.data), c.want);
  }
}

// NaN equals nothing, itself included, so it cannot be a row of the table above.
TEST(AverageExcludingCurrentDay, NotANumberStaysNotANumber) {
  const std::vector<float> data{std::nanf(""), 1, 2};
  EXPECT_TRUE(std::isnan(averageExcludingCurrentDay(data)));
}

TEST(EscapeNoticeText, EscapesTheFiveCharactersInOnePass) {
  struct Case {
    const char *name;
    const char *in;
    const char *want;
  };
  // Replacing the characters one after another would go wrong if the ampersand came late: "<"
  // would become "&lt;" and then "&amp;lt;".
  const Case cases[] = {
      {"plain", "no changes from previous config", "no changes from previous config"},
      {"all five", "&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"an entity is escaped once, never twice", "&amp;", "&amp;amp;"},
      {"markup", "<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"empty", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeNoticeText(c.in), c.want);
  }
}

// A path of this server goes below the links' base; anything else is left
// alone, so that a link never leads out of the prefix nor to another host.
TEST(UnderBase, PathsOfThisServerGoBelowTheBase) {
  struct Case {
    const char *name, *base, *destination, *want;
  } cases[] = {
      {"at the root", "", "/admin", "admin"},
      {"the root itself", "", "/", "./"},
      {"under a prefix", "/api/hassio_ingress/t/", "/admin", "/api/hassio_ingress/t/admin"},
      {"the prefix itself", "/api/hassio_ingress/t/", "/", "/api/hassio_ingress/t/"},
      {"from a folder", "../", "/admin?x=1#y", "../admin?x=1#y"},
      {"a full address", "/p/", "https://example.org/a", "https://example.org/a"},
      {"another host without a scheme", "/p/", "//example.org/a", "//example.org/a"},
      {"a relative path", "/p/", "imprint", "imprint"},
      {"a fragment", "/p/", "#main", "#main"},
      {"empty", "/p/", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One leading slash marks a path of this server: it is dropped and the rest is appended to the
    // base, which brings its own trailing slash. With an empty base "/" would leave nothing, so it
    // becomes "./".
    EXPECT_EQ(underBase(c.base, c.destination), c.want);
  }
}

// Through the engine: a link record keeps its other fields; a text stays text.
TEST(UnderBase, TemplateFunctionWithBase) {
  tmpl::Engine engine("", ".html");
  AddTemplateFunctions(engine);
  // The layout adds nothing around the page, so the expected strings below are the page's output
  // alone.
  ASSERT_TRUE(engine.AddTemplate("base", "{{embed}}"));
  // Inside the with block the dot is the record that withBase returned, so .Label prints only if
  // that field was carried over.
  ASSERT_TRUE(engine.AddTemplate(
      "page", R"({{with withBase .Base .Link}}<a href="{{.Destination}}">{{.Label}}</a>{{end}})"
              R"(<a href="{{withBase .Base "/"}}">home</a>)"));
  UsePageEngine(engine);
  const tmpl::Value link = tmpl::Value::MakeRecord({{"Label", tmpl::Value("Admin")},
                                                    {"Destination", tmpl::Value("/admin")},
                                                    {"NewTab", tmpl::Value(false)},
                                                    {"Primary", tmpl::Value(false)}});
  std::string out;
  // The data holds just Link; .Base in the template comes from the last argument.
  ASSERT_TRUE(RenderPage(out, "page", tmpl::Value(tmpl::Value::Map{{"Link", link}}), "/p/"));
  EXPECT_EQ(out, R"(<a href="/p/admin">Admin</a><a href="/p/">home</a>)");
  out.clear();
  ASSERT_TRUE(RenderPage(out, "page", tmpl::Value(tmpl::Value::Map{{"Link", link}}), ""));
  EXPECT_EQ(out, R"(<a href="admin">Admin</a><a href="./">home</a>)");
}

} // namespace
} // namespace kelvara
