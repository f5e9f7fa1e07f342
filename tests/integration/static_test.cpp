// The theme's static files under /assets: content types, modification dates,
// folders, what is not offered, and that nothing outside the assets folder is
// ever served.
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "integration/harness.hpp"
#include "integration/themes.hpp"

namespace itest {
namespace {

namespace fs = std::filesystem;

// Written to both files outside the assets folder and searched for in the answers of the last
// test. A 404 body repeats the requested path, so the marker must not occur in a tested path; the
// lower-case "secret.txt" does not match it.
constexpr std::string_view kSecret = "TOP-SECRET-1234";
// 2023-01-15T12:00:00Z, the modification time given to style.css.
constexpr time_t kStyleTime = 1673784000;
constexpr std::string_view kStyleDate = "Sun, 15 Jan 2023 12:00:00 GMT";

// A script large enough to be worth compressing.
std::string bigScript() {
  std::string js;
  // For i = 7 the line reads "function f7(x) { return x * 7; }". The 500 lines come to 18280
  // bytes, more than the 16384-byte buffer in gunzip, so decoding them takes a second round.
  for (int i = 0; i < 500; ++i)
    js += "function f" + std::to_string(i) + "(x) { return x * " + std::to_string(i) + "; }\n";
  return js;
}

// The bytes of a gzip body, or "(not gzip)".
std::string gunzip(std::string_view data) {
  // Zeroed fields select zlib's default allocators and give inflateInit2 an empty input to start
  // from.
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib accept the gzip wrapper only, so a body in zlib
  // or raw deflate form ends as "(not gzip)".
  if (inflateInit2(&z, 15 + 16) != Z_OK)
    return "(not gzip)";
  std::string out;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // A cut-off or empty body leaves inflate unable to progress, which it reports as Z_BUF_ERROR, so
  // the loop ends there instead of spinning.
  while (rc == Z_OK) {
    char buffer[16384];
    z.next_out = reinterpret_cast<Bytef *>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the part of the buffer left unused. For bigScript() the rounds append 16384 and
    // then 1896 bytes.
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  // Input left over after the end of the stream counts as a failure too, so the body must be
  // exactly one gzip stream.
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "(not gzip)";
}

// Each test gets its own work folder and its own process. Members are destroyed in reverse order,
// so app_ goes before the folder it was launched on; keep dir_ declared first.
class StaticFiles : public ::testing::Test {
protected:
  void SetUp() override {
    auto theme = ProbeTheme();
    // The PNG entry passes its length, 10, because it ends in NUL bytes that a plain C string
    // would drop.
    theme.insert(theme.end(), {
                                  {"assets/style.css", "body{color:red}"},
                                  {"assets/app.js", "console.log(1);"},
                                  {"assets/data.json", "{\"a\":1}"},
                                  {"assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
                                  {"assets/my file.txt", "spaced"},
                                  {"assets/sub/index.html", "<p>sub index</p>"},
                                  {"assets/sub/deeper/leaf.txt", "leaf"},
                                  {"assets/big.js", bigScript()},
                              });
    dir_.WriteTheme("default", theme);
    // The theme list holds files only, so a folder without entries has to be made separately.
    fs::create_directories(dir_ / "templates/default/assets/empty");
    dir_.Write("secret.txt", kSecret);
    dir_.Write("outside/secret.txt", kSecret);
    const fs::path assets = dir_ / "templates/default/assets";
    // A relative link target is resolved from the folder of the link: three levels up from
    // templates/default/assets is the work folder. The next two links reach the same secret
    // through an absolute path and through a linked folder.
    fs::create_symlink("../../../secret.txt", assets / "link-file");
    fs::create_symlink(dir_ / "secret.txt", assets / "abs-link");
    fs::create_symlink(dir_ / "outside", assets / "link-dir");
    // Set after the theme is written, since writing the file would move its modification time
    // again.
    const utimbuf times{kStyleTime, kStyleTime};
    ASSERT_EQ(::utime((assets / "style.css").c_str(), &times), 0);

    auto app = Launch(dir_);
    // A fatal failure in SetUp keeps the test body from running, so the tests use app_ without
    // checking it.
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
  }

  WorkDir dir_;
  std::unique_ptr<Kelvara> app_;
};

TEST_F(StaticFiles, ServesFilesWithTypeAndDate) {
  struct Case {
    const char *path;
    std::string body;
    std::string type; ///< what the content type must hold
  };
  // The query string plays no part in finding the file, and a folder with index.html answers 200
  // directly, with or without the trailing slash, rather than redirecting.
  const Case cases[] = {
      {"/assets/style.css", "body{color:red}", "text/css"},
      {"/assets/app.js", "console.log(1);", "javascript"},
      {"/assets/data.json", "{\"a\":1}", "application/json"},
      {"/assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"/assets/my%20file.txt", "spaced", "text/plain"},
      {"/assets/style.css?v=2", "body{color:red}", "text/css"},
      {"/assets/sub/", "<p>sub index</p>", "text/html"},
      {"/assets/sub", "<p>sub index</p>", "text/html"},
      {"/assets/sub/deeper/leaf.txt", "leaf", "text/plain"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    // Gzip is offered here, so a missing Content-Encoding shows the server's own choice and not a
    // client that did not ask.
    auto r = app_->Get(c.path, {"Accept-Encoding: gzip, deflate"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_NE(r->Header("Content-Type").value_or("").find(c.type), std::string::npos)
        << r->Header("Content-Type").value_or("(none)");
    EXPECT_TRUE(r->Header("Last-Modified")) << "every file carries its date";
    EXPECT_FALSE(r->Header("Content-Encoding")) << "too small to gain from compression";
    EXPECT_FALSE(r->Header("Cache-Control"));
    EXPECT_FALSE(r->Header("Server"));

    auto head = app_->Head(c.path);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), r->Header("Content-Type"));
    EXPECT_EQ(head->Header("Last-Modified"), r->Header("Last-Modified"));
    EXPECT_TRUE(head->raw.ends_with("\r\n\r\n")) << "HEAD has no body";
  }
}

TEST_F(StaticFiles, IfModifiedSinceAndRange) {
  struct Case {
    const char *name;
    std::vector<std::string> headers;
    int status;
  };
  // The file is dated 12:00:00, so 304 is due for that second or later, while 11:59:59 gets the
  // whole file. A date that cannot be read counts as no condition.
  const Case cases[] = {
      {"no condition", {}, 200},
      {"same date", {"If-Modified-Since: " + std::string(kStyleDate)}, 304},
      {"later date", {"If-Modified-Since: Mon, 16 Jan 2023 00:00:00 GMT"}, 304},
      {"earlier date", {"If-Modified-Since: Sun, 15 Jan 2023 11:59:59 GMT"}, 200},
      {"unreadable date", {"If-Modified-Since: yesterday"}, 200},
      {"range ignored", {"Range: bytes=0-3"}, 200},
      {"range with condition",
       {"Range: bytes=2-", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"},
       200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app_->Get("/assets/style.css", c.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Last-Modified"), kStyleDate);
    EXPECT_FALSE(r->Header("Content-Range"));
    // Passes when the header is absent as well as when it holds another value.
    EXPECT_NE(r->Header("Accept-Ranges").value_or("none"), "bytes") << "ranges are not offered";
    EXPECT_EQ(r->body, c.status == 200 ? "body{color:red}" : "");
  }
}

// A text asset goes out gzip-compressed to clients that take gzip and as it
// is to the others: the same bytes once decoded, both marked as varying with
// Accept-Encoding, and 304 and Last-Modified as for any file.
TEST_F(StaticFiles, TextAssetsCompressedForClientsThatAcceptGzip) {
  const std::string js = bigScript();
  struct Case {
    const char *name;
    std::vector<std::string> headers;
    bool gzip;
  };
  // The "gzip refused" case names gzip but with q=0, so finding the word in the header is not
  // enough.
  const Case cases[] = {
      {"browser", {"Accept-Encoding: gzip, deflate, br"}, true},
      {"gzip alone", {"Accept-Encoding: gzip"}, true},
      {"no Accept-Encoding", {}, false},
      {"gzip refused", {"Accept-Encoding: gzip;q=0, deflate"}, false},
      {"identity only", {"Accept-Encoding: identity"}, false},
  };
  std::optional<std::string> lastModified;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app_->Get("/assets/big.js", c.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Vary"), "Accept-Encoding");
    EXPECT_NE(r->Header("Content-Type").value_or("").find("javascript"), std::string::npos);
    // For a compressed answer this is the compressed size, not that of the script.
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    if (c.gzip) {
      EXPECT_EQ(r->Header("Content-Encoding"), "gzip");
      EXPECT_LT(r->body.size(), js.size() / 4);
      EXPECT_EQ(gunzip(r->body), js);
    } else {
      EXPECT_FALSE(r->Header("Content-Encoding"));
      EXPECT_EQ(r->body, js);
    }
    // Compares with the case before, so the compressed and plain forms must carry one date; the
    // first case has nothing to compare with.
    if (lastModified) {
      EXPECT_EQ(r->Header("Last-Modified"), lastModified);
    }
    lastModified = r->Header("Last-Modified");

    auto head = app_->Head("/assets/big.js", c.headers);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->Header("Content-Encoding"), r->Header("Content-Encoding"));
    EXPECT_EQ(head->Header("Content-Length"), r->Header("Content-Length"));

    // Repeats the case's own headers with the date just received, so the 304 is checked for both
    // forms.
    std::vector<std::string> conditional = c.headers;
    conditional.push_back("If-Modified-Since: " + lastModified.value_or(""));
    auto notModified = app_->Get("/assets/big.js", conditional);
    ASSERT_TRUE(notModified) << notModified.error().message();
    EXPECT_EQ(notModified->status, 304);
    EXPECT_EQ(notModified->body, "");
    EXPECT_EQ(notModified->Header("Vary"), "Accept-Encoding");
  }
}

// A folder without index.html and a missing file are not the static
// handler's: they end in the common 404 answer.
TEST_F(StaticFiles, MissingFilesAndBareFoldersAre404) {
  const char *paths[] = {"/assets", "/assets/", "/assets/missing.css", "/assets/empty/",
                         "/assets/sub/deeper/"};
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    auto r = app_->Get(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "Cannot GET " + std::string(path));
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(StaticFiles, NothingOutsideTheAssetsFolderIsServed) {
  // Targets are secret.txt, three levels above assets, and base.html, one level above. They are
  // reached by plain dots, encoded dots, encoded slashes, backslashes, NUL bytes, doubled slashes
  // and the links made in SetUp.
  const char *paths[] = {
      "/assets/../../../secret.txt",
      "/assets/../base.html",
      "/assets/sub/../../base.html",
      "/assets/%2e%2e/%2e%2e/%2e%2e/secret.txt",
      "/assets/%2E%2E/base.html",
      "/assets/..%2f..%2f..%2fsecret.txt",
      "/assets/%2e%2e%2f%2e%2e%2f%2e%2e%2fsecret.txt",
      "/assets/sub%2f..%2f..%2fbase.html",
      "/assets/..%5c..%5cbase.html",
      "/assets/..\\..\\base.html",
      "/assets/%00/../base.html",
      "/assets/base.html%00.css",
      "/assets//..//..//..//secret.txt",
      "/assets/link-file",
      "/assets/abs-link",
      "/assets/link-dir/secret.txt",
      "/assets/link-dir/",
      "/assets/%2e%2e%2f%2e%2e%2f%2e%2e%2foutside/secret.txt",
  };
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    auto r = app_->Get(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status == 404 || r->status == 400) << r->status;
    EXPECT_EQ(r->body.find(kSecret), std::string::npos) << r->body;
    // Paths aimed at base.html would not show the secret, so the unrendered layout tag is looked
    // for instead.
    EXPECT_EQ(r->body.find("{{embed}}"), std::string::npos) << r->body;
  }
  EXPECT_TRUE(app_->Running()) << app_->Outputs();
}

} // namespace
} // namespace itest
