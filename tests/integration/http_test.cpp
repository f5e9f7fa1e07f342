// The HTTP layer of the real binary: the fixed error responses, HEAD, method
// and path matching, and the request size limits.
#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/themes.hpp"

namespace itest {
namespace {

// Compared with the whole Content-Type value, so the spelling of the charset counts too.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// One first-run server with the probe theme as "default".
class HttpLayer : public ::testing::Test {
protected:
  // The theme has to be in place before Launch starts the process. No config.json is written,
  // which is what puts the server in first-run mode. A failed ASSERT here makes gtest skip the
  // test body, so the tests may use app_ without a null check.
  void SetUp() override {
    dir_.WriteTheme("default", ProbeTheme());
    auto app = Launch(dir_);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
  }

  // Members are destroyed in reverse order: app_ goes first, while the directory it was launched
  // in still exists. Keep dir_ above it.
  WorkDir dir_;
  std::unique_ptr<Kelvara> app_;
};

// All rows go to one server process, one after the other, so a row that upset it would also show
// in the rows after it.
TEST_F(HttpLayer, FixedErrorResponses) {
  struct Case {
    const char *name;
    std::string request;
    int status;
    std::string body;
    // Left out, it stands for "no Allow header": the comparison below is between optionals, so a
    // row without a value fails if the response does carry the header.
    std::optional<std::string> allow = std::nullopt;
  };
  // Closes the header section, blank line included. A row with a body must therefore append the
  // body after it, and a row with further headers must put them before it.
  const std::string end = "Connection: close\r\n\r\n";
  // The two size rows are one byte over the limit: 4 MiB is 4 * 1024 * 1024 = 4194304, and both
  // the Content-Length 4194305 and the chunk size 400001 (hexadecimal) are 4194304 + 1. Letter
  // case matters for the method, where "get" is refused, but not for a path: /Accuracy-Notice/
  // still finds its route and gets 405, not 404.
  const Case cases[] = {
      {"unknown path", "GET /nope HTTP/1.1\r\n" + end, 404, "Cannot GET /nope"},
      {"path kept as received", "GET /Nope/Deeper/ HTTP/1.1\r\n" + end, 404,
       "Cannot GET /Nope/Deeper/"},
      {"percent-encoding kept", "GET /n%20pe HTTP/1.1\r\n" + end, 404, "Cannot GET /n%20pe"},
      {"query not part of the path", "GET /nope?x=1 HTTP/1.1\r\n" + end, 404, "Cannot GET /nope"},
      {"other method, unknown path", "DELETE /nope HTTP/1.1\r\n" + end, 404, "Cannot DELETE /nope"},
      {"POST /", "POST / HTTP/1.1\r\nContent-Length: 0\r\n" + end, 405, "Method Not Allowed",
       "GET, HEAD"},
      {"PUT /accuracy-notice", "PUT /accuracy-notice HTTP/1.1\r\nContent-Length: 0\r\n" + end, 405,
       "Method Not Allowed", "GET, HEAD"},
      {"PATCH, other case and slash", "PATCH /Accuracy-Notice/ HTTP/1.1\r\n" + end, 405,
       "Method Not Allowed", "GET, HEAD"},
      {"DELETE /restart", "DELETE /restart HTTP/1.1\r\n" + end, 405, "Method Not Allowed",
       "GET, HEAD"},
      {"unknown method", "FOO / HTTP/1.1\r\n" + end, 400, "Invalid http method"},
      {"method in lower case", "get / HTTP/1.1\r\n" + end, 400, "Invalid http method"},
      {"header too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n" + end, 431,
       "Request Header Fields Too Large"},
      {"request line too large", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n" + end, 431,
       "Request Header Fields Too Large"},
      {"body over 4 MiB",
       "POST /admin HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 4194305\r\n" +
           end + std::string(4194305, 'a'),
       413, "Request Entity Too Large"},
      {"chunked body over 4 MiB",
       "POST /admin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + end + "400001\r\n" +
           std::string(0x400001, 'a') + "\r\n0\r\n\r\n",
       413, "Request Entity Too Large"},
      {"header line without colon", "GET / HTTP/1.1\r\nNo colon here\r\n" + end, 400,
       "Bad Request"},
      {"bad version", "GET / HTTP/9.x\r\n" + end, 400, "Bad Request"},
      {"bad Content-Length", "POST /admin HTTP/1.1\r\nContent-Length: ten\r\n" + end, 400,
       "Bad Request"},
      {"bad chunk size", "POST /admin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + end + "zz\r\n",
       400, "Bad Request"},
      {"request line without target", "GET\r\n\r\n", 400, "Bad Request"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app_->Send(c.request);
    ASSERT_TRUE(r) << r.error().message();
    // Only the start of the reply is printed, to keep a failure readable.
    EXPECT_EQ(r->status, c.status) << r->raw.substr(0, 500);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), kPlain);
    EXPECT_EQ(r->Header("Allow"), c.allow);
    EXPECT_FALSE(r->Header("Server")) << "no Server header";
  }
  // A crash after the last reply would not show in any row, so the process itself is checked once
  // more.
  EXPECT_TRUE(app_->Running()) << app_->Outputs();
}

// Every method of the admin route reaches the handler, whatever the letter
// case of the path and a trailing slash; first-run mode lets everyone in.
TEST_F(HttpLayer, AdminRouteTakesEveryMethodAndAnyCase) {
  struct Case {
    const char *method;
    const char *path;
  };
  const Case cases[] = {
      {"GET", "/admin"},     {"GET", "/ADMIN/"},   {"PUT", "/Admin"},   {"DELETE", "/admin"},
      {"OPTIONS", "/admin"}, {"TRACE", "/admin/"}, {"PATCH", "/aDmIn"}, {"CONNECT", "/admin"},
  };
  // One expected page for every row: neither the method nor the spelling of the path may show in
  // the answer.
  const std::string adminPage = ProbePage("DS", "Kelvara", "admin");
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = app_->Request(c.method, c.path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->body, adminPage);
  }
}

// With no administrator every POST to /admin is a save attempt; its failure
// is a notice on the admin page, not an error response.
TEST_F(HttpLayer, PostToAdminIsASaveAttemptInFirstRun) {
  // The form has no base_url, and that is the field the notice below must name.
  auto r = app_->PostForm("/admin", FormBody({{"username", "u"}, {"password", "p"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, ProbePage("DS", "Kelvara",
                               "admin warning=A required field is empty|required field is "
                               "missing: base_url|failure"));
  // A refused save must leave no config.json behind.
  EXPECT_FALSE(dir_.Exists("config.json"));
}

TEST_F(HttpLayer, HeadAnswersLikeGetWithoutBody) {
  // Two public pages and the admin page, the last in another case and with a trailing slash.
  const char *paths[] = {"/", "/accuracy-notice", "/ADMIN/"};
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    auto get = app_->Get(path);
    auto head = app_->Head(path);
    ASSERT_TRUE(get) << get.error().message();
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, get->status);
    // The two requests may fall in different seconds, so Date is dropped from a copy of the
    // headers before they are compared.
    auto withoutDate = [](const Response &r) {
      auto h = r.headers;
      std::erase_if(h, [](const auto &kv) { return kv.first == "Date"; });
      return h;
    };
    // All other headers must agree, so a Content-Length sent with GET has to appear with the same
    // value in the HEAD response, although no body follows it.
    EXPECT_EQ(withoutDate(*head), withoutDate(*get));
    // With an empty GET body the check for a missing HEAD body would prove nothing.
    EXPECT_FALSE(get->body.empty());
    // Nothing follows the head of a HEAD response.
    EXPECT_TRUE(head->raw.ends_with("\r\n\r\n")) << head->raw;
  }
  // Error responses to HEAD carry no body either.
  auto missing = app_->Head("/nope");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  // The raw reply has to end with the blank line, so the "Cannot ..." text that GET would send
  // must not follow.
  EXPECT_TRUE(missing->raw.ends_with("\r\n\r\n")) << missing->raw;
}

// The counterpart of the 413 and 431 rows of FixedErrorResponses: sizes at or below the limits
// must get through.
TEST_F(HttpLayer, RequestsWithinTheLimitsAreServed) {
  struct Case {
    const char *name;
    std::string request;
    std::string bodyPrefix;
  };
  // The request comes to 31 bytes of request line, 3609 of X-Pad, 19 of Connection and 2 for the
  // blank line, 3661 in all, which stays below 4096.
  const std::string pad(3600, 'a');
  // "x=" takes 2 bytes, so the form is exactly 4194304 bytes long. It must match the
  // Content-Length written out in the row below.
  const std::string bigForm = "x=" + std::string(4194304 - 2, 'a');
  // The big form is answered with 200 and a failure notice: the body was accepted and reached the
  // save handler, which then misses its required fields. The expected text stops before the name
  // of the missing field.
  const Case cases[] = {
      {"headers near 4096 bytes",
       "GET /accuracy-notice HTTP/1.1\r\nX-Pad: " + pad + "\r\nConnection: close\r\n\r\n",
       ProbePage("D", "Kelvara", "accuracy-notice")},
      {"body of exactly 4 MiB",
       "POST /admin HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 4194304\r\nConnection: close\r\n\r\n" +
           bigForm,
       "<base>DS:Kelvara|admin warning=A required field is empty|"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app_->Send(c.request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
    EXPECT_TRUE(r->body.starts_with(c.bodyPrefix)) << r->body.substr(0, 200);
  }
}

// Connections are independent: a request that fails to parse does not hold
// up or spoil the next one.
TEST_F(HttpLayer, ServesOnAfterBadRequests) {
  // Unlike the rows of FixedErrorResponses, these requests do not ask for the connection to be
  // closed.
  for (int i = 0; i < 3; ++i) {
    auto bad = app_->Send("GET / HTTP/1.1\r\nNo colon\r\n\r\n");
    ASSERT_TRUE(bad) << bad.error().message();
    EXPECT_EQ(bad->status, 400);
  }
  auto good = app_->Get("/accuracy-notice");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->status, 200);
}

// The health check answers in every state the server can run in: first-run
// mode, a configured installation whose Home Assistant is unreachable, and a
// theme that fails to load. It sets no cookie and is never cached.
TEST(Health, AnswersOkWhileServing) {
  struct Case {
    const char *name;
    // No value means that no config.json is written, which gives first-run mode.
    std::optional<std::string> config;
    // The name the probe theme is stored under, not necessarily the one the configuration asks
    // for: the last row configures "gone" and stores "probe", so the configured theme does not
    // exist.
    const char *theme;
  };
  const Case cases[] = {
      {"first run", std::nullopt, "default"},
      {"configured, Home Assistant unreachable",
       R"({"home_assistant":{"installation_date":"2023-03-01T00:00:00Z",)"
       R"("base_url":"http://127.0.0.1:9"},"dashboard":{"theme":"probe"}})",
       "probe"},
      {"theme missing", R"({"dashboard":{"theme":"gone"}})", "probe"},
  };
  // Every row gets a directory and a process of its own, because the configuration has to be there
  // before the start.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    dir.WriteTheme(c.theme, ProbeTheme());
    if (c.config)
      dir.Write("config.json", *c.config);
    auto app = Launch(dir);
    ASSERT_TRUE(app) << app.error().message();
    // The route ignores letter case, a trailing slash and the query.
    for (const char *path : {"/healthz", "/HealthZ/", "/healthz?probe=1"}) {
      SCOPED_TRACE(path);
      auto r = (*app)->Get(path);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "ok");
      EXPECT_EQ(r->Header("Content-Type"), kPlain);
      EXPECT_EQ(r->Header("Cache-Control"), "no-store");
      EXPECT_TRUE(r->Headers("Set-Cookie").empty());
    }
    auto head = (*app)->Head("/healthz");
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->raw.ends_with("\r\n\r\n")) << head->raw;
    // The route exists for GET and HEAD only, so POST must give 405 with an Allow header, not the
    // 404 of an unknown path.
    auto post = (*app)->Request("POST", "/healthz", {"Content-Length: 0"});
    ASSERT_TRUE(post) << post.error().message();
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->Header("Allow"), "GET, HEAD");
  }
}

} // namespace
} // namespace itest
