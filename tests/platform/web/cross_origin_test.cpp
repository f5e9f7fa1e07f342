// The cross-origin check on its own: which header combinations pass.
#include "platform/web/cross_origin.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CrossOriginTest, WhichRequestsPass) {
  struct Case {
    const char *name;
    std::string_view site, origin, host;
    bool passes;
  };
  const Case cases[] = {
      {"neither header (curl, scripts)", "", "", "k.example:8080", true},
      {"same origin", "same-origin", "http://k.example:8080", "k.example:8080", true},
      {"typed or bookmarked", "none", "", "k.example:8080", true},
      {"cross site", "cross-site", "", "k.example:8080", false},
      {"same site, other origin", "same-site", "http://a.k.example", "k.example", false},
      {"cross site, Origin matching", "cross-site", "http://k.example:8080", "k.example:8080",
       false},
      {"unknown value", "elsewhere", "", "k.example", false},
      {"old browser, own origin", "", "http://k.example:8080", "k.example:8080", true},
      {"old browser, https origin", "", "https://k.example", "k.example", true},
      {"old browser, foreign origin", "", "http://evil.example", "k.example:8080", false},
      {"old browser, other port", "", "http://k.example:8081", "k.example:8080", false},
      {"old browser, host without its port", "", "http://k.example:8080", "k.example", false},
      {"opaque origin", "", "null", "k.example", false},
      {"origin without a scheme", "", "k.example", "k.example", false},
      {"origin, no Host", "", "http://k.example", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = web::CrossOriginRefusal(c.site, c.origin, c.host);
    // The result is the reason for a refusal, so having no value means the request passes.
    EXPECT_EQ(!refusal.has_value(), c.passes);
    if (refusal) {
      // Fixes only how the reason begins; the rest may vary with the case.
      EXPECT_TRUE(refusal->starts_with("cross-origin request detected")) << *refusal;
    }
  }
}

} // namespace
