// Tests of what every page's templates get: the links put under the base.
#include "kelvara/pages/templates.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kelvara/pages/running_state.hpp"
#include "platform/template/engine.hpp"

namespace kelvara {
namespace {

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
    EXPECT_EQ(underBase(c.base, c.destination), c.want);
  }
}

// Through the engine: a link record keeps its other fields; a text stays text.
TEST(UnderBase, TemplateFunctionWithBase) {
  RunningState state(""); // the template functions registered, no theme
  tmpl::Engine &engine = state.engine;
  ASSERT_TRUE(engine.AddTemplate("base", "{{embed}}"));
  ASSERT_TRUE(engine.AddTemplate(
      "page", R"({{with withBase .Base .Link}}<a href="{{.Destination}}">{{.Label}}</a>{{end}})"
              R"(<a href="{{withBase .Base "/"}}">home</a>)"));
  const tmpl::Value link = tmpl::Value::MakeRecord({{"Label", tmpl::Value("Admin")},
                                                    {"Destination", tmpl::Value("/admin")},
                                                    {"NewTab", tmpl::Value(false)},
                                                    {"Primary", tmpl::Value(false)}});
  std::string out;
  ASSERT_TRUE(state.RenderPage(out, "page", tmpl::Value(tmpl::Value::Map{{"Link", link}}), "/p/"));
  EXPECT_EQ(out, R"(<a href="/p/admin">Admin</a><a href="/p/">home</a>)");
  out.clear();
  ASSERT_TRUE(state.RenderPage(out, "page", tmpl::Value(tmpl::Value::Map{{"Link", link}}), ""));
  EXPECT_EQ(out, R"(<a href="admin">Admin</a><a href="./">home</a>)");
}

} // namespace
} // namespace kelvara
