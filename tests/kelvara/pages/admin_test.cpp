// Tests of the reasons given for a Home Assistant address that cannot be used
// and of the notice's escaping.
#include "kelvara/pages/admin.hpp"

#include <gtest/gtest.h>

#include "kelvara/config/config.hpp"

namespace kelvara {
namespace {

TEST(AddressProblem, SaysWhyAnAddressCannotBeUsed) {
  struct Case {
    const char *typed;
    const char *problem; // empty: usable
  };
  const Case cases[] = {
      {"http://homeassistant.local:8123", ""},
      {"homeassistant.local:8123/", ""},
      {"https://10.0.0.5", ""},
      {"http://user:pw@10.0.0.5", ""},
      {"http://10.0.0.5/api", "has a path (/api)"},
      {"10.0.0.5/api/?x=1", "has a path (/api/)"},
      {"10.0.0.5?x=1", "has a query (?x=1)"},
      {"10.0.0.5/?x=1", "has a path (/)"},
      {"10.0.0.5#top", "has a fragment (#top)"},
      {"http://", "has no host name"},
      {":8123", "has no host name"},
      {"HTTPS://10.0.0.5",
       "writes its scheme in capitals: write http:// or https:// in lower case"},
      {"ftp://10.0.0.5", "starts with \"ftp://\": only http:// and https:// are supported"},
      {"http://ho st", "is not a valid address"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.typed);
    const auto formatted = formatURL(c.typed);
    // An address that formatURL rejects has no formatted form, so addressProblem gets an empty
    // string for it and has the typed text to find the reason in.
    const std::string problem = addressProblem(c.typed, formatted ? *formatted : "");
    EXPECT_TRUE(problem.starts_with(c.problem)) << problem;
    // Every string starts with the empty one, so for a usable address the check above passes
    // whatever comes back. This comparison is what proves that no problem was reported.
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
    }
  }
}

TEST(EscapeNoticeText, EscapesTheFiveCharactersInOnePass) {
  struct Case {
    const char *name;
    const char *in;
    const char *want;
  };
  // Were the ampersand replaced in a later pass than the others, the ampersands they had just
  // written would be escaped again.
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

} // namespace
} // namespace kelvara
