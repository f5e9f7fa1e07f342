// Static-file resolution, containment, caching, content types and HTTP dates.
#include "platform/web/static_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/time/format.hpp"

namespace web::detail {
namespace {

namespace fs = std::filesystem;

// An empty optional means the path is refused, while an empty string is a valid answer naming the
// folder itself, so the two must stay distinct. Dot-dot counts only as a whole segment:
// "/a..b/..c" passes, "/css/.." does not. Segments are judged after percent-decoding, so "%2e%2e"
// is refused like "..", and an encoded slash is refused outright instead of becoming a separator.
TEST(StaticFilesTest, SafeRelativePath) {
  struct Case {
    const char *name, *raw;
    std::optional<std::string> want;
  } cases[] = {
      {"folder itself", "", ""},
      {"folder with slash", "/", ""},
      {"file", "/app.css", "app.css"},
      {"nested", "/css/site.css", "css/site.css"},
      {"empty and dot segments dropped", "//css/./site.css", "css/site.css"},
      {"escapes decoded", "/my%20file.txt", "my file.txt"},
      {"dots inside a name are fine", "/a..b/..c", "a..b/..c"},
      {"dot-dot", "/../secret", std::nullopt},
      {"dot-dot in the middle", "/css/../../secret", std::nullopt},
      {"dot-dot at the end", "/css/..", std::nullopt},
      {"encoded dot-dot", "/%2e%2e/secret", std::nullopt},
      {"mixed-case encoded dot-dot", "/%2E./secret", std::nullopt},
      {"encoded slash", "/css%2f..%2f..%2fsecret", std::nullopt},
      {"encoded slash alone", "/a%2Fb", std::nullopt},
      {"backslash", "/..\\secret", std::nullopt},
      {"encoded backslash", "/..%5csecret", std::nullopt},
      {"encoded NUL", "/a%00.css", std::nullopt},
      {"malformed escape", "/a%zz", std::nullopt},
      {"truncated escape", "/a%2", std::nullopt},
  };
  // The trace puts the row's name into a failure message, which would otherwise show just the
  // shared line number.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeRelativePath(c.raw), c.want);
  }
}

// The type comes from the last extension of the last path segment, ignoring case: "chart.js.map"
// is judged by "map", and "dir.css/file" has no extension although its folder seems to. Unknown or
// absent extensions fall back to application/octet-stream.
TEST(StaticFilesTest, ContentTypeFor) {
  struct Case {
    const char *file, *want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"site.CSS", "text/css; charset=utf-8"},
      {"vendor/chart.umd.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"f.woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"chart.js.map", "application/json"},
      {"README", "application/octet-stream"},
      {"archive.xyz", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ContentTypeFor(c.file), c.want);
  }
}

// A scratch tree: <tmp>/assets (the served folder) and <tmp>/secret.txt beside it.
class StaticFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/web-static-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "assets" / "css");
    fs::create_directories(root_ / "assets" / "empty");
    fs::create_directories(root_ / "assets" / "withindex");
    write(root_ / "secret.txt", "SECRET");
    write(root_ / "assets" / "app.css", "body{}");
    write(root_ / "assets" / "css" / "site.css", "h1{}");
    write(root_ / "assets" / "withindex" / "index.html", "<p>index</p>");
    // This link leads back to the scratch root, so "/up/secret.txt" escapes without any dot-dot.
    // Checking the text of the path can't catch it; the link has to be resolved.
    fs::create_directory_symlink(root_, root_ / "assets" / "up");
    fs::create_symlink(root_ / "secret.txt", root_ / "assets" / "secret-link.txt");
    // The target is an absolute path that still lies inside the served folder, so links as such
    // must not be refused.
    fs::create_symlink(root_ / "assets" / "app.css", root_ / "assets" / "inside-link.css");
    fs::create_directories(root_ / "assets" / "evilindex");
    // The request names just the folder here, so the containment check must also cover the
    // index.html that is added to it.
    fs::create_symlink(root_ / "secret.txt", root_ / "assets" / "evilindex" / "index.html");
    // Opening a FIFO for reading normally blocks until a writer appears, so a server that opens it
    // like a regular file would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((root_ / "assets" / "pipe.txt").c_str(), 0600), 0);
  }
  // remove_all deletes symlinks without following them, so the "up" link back to the root causes
  // no endless descent.
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream is closed at the end of the statement, so the bytes are flushed before
  // the caller's next step reads the file.
  static void write(const fs::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  StaticFolder folder(StaticFolder::Clock clock = {}) {
    return StaticFolder((root_ / "assets").string(), std::move(clock));
  }

  fs::path root_;
};

TEST_F(StaticFolderTest, ServesOnlyInsideTheFolder) {
  struct Case {
    const char *name, *path;
    bool served;
    const char *body;
  } cases[] = {
      {"file", "/app.css", true, "body{}"},
      {"nested file", "/css/site.css", true, "h1{}"},
      {"folder with index.html", "/withindex", true, "<p>index</p>"},
      {"link inside the folder", "/inside-link.css", true, "body{}"},
      {"missing file passes on", "/nope.css", false, ""},
      {"folder without index.html passes on", "/empty", false, ""},
      {"the folder itself without index.html", "", false, ""},
      {"file below a file", "/app.css/x", false, ""},
      {"link to a file outside", "/secret-link.txt", false, ""},
      {"link to a folder outside", "/up/secret.txt", false, ""},
      {"index.html linking outside", "/evilindex", false, ""},
      {"dot-dot", "/../secret.txt", false, ""},
      {"encoded dot-dot", "/%2e%2e/secret.txt", false, ""},
      {"encoded slashes", "/css%2F..%2F..%2Fsecret.txt", false, ""},
      {"a FIFO is not a file", "/pipe.txt", false, ""},
  };
  StaticFolder f = folder();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    Response res;
    // The marker shows whether a declined request left the response alone, so that whoever handles
    // the request next starts with a clean one.
    res.body = "untouched";
    ASSERT_EQ(f.Serve(c.path, req, res), c.served);
    if (c.served) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.Body(), c.body);
    } else {
      EXPECT_EQ(res.body, "untouched");
    }
  }
}

TEST_F(StaticFolderTest, MissingFolderPassesOn) {
  StaticFolder f((root_ / "no-such-theme" / "assets").string());
  Request req;
  Response res;
  EXPECT_FALSE(f.Serve("/app.css", req, res));
}

TEST_F(StaticFolderTest, CachedUntilUnusedOrStale) {
  // Time moves only when the test advances t. The clock lambda holds t by reference, so t is
  // declared before the folder that uses it.
  auto t = std::chrono::steady_clock::time_point{};
  StaticFolder f = folder([&t] { return t; });
  auto body = [&f] {
    Request req;
    Response res;
    return f.Serve("/app.css", req, res) ? std::string(res.Body()) : std::string("(passed on)");
  };
  EXPECT_EQ(body(), "body{}");
  // The first load happened at 0 s. At 9 s the old bytes are still expected, and at 10 s the file
  // is read again: the limit itself already counts as stale, and the request at 9 s did not extend
  // it.
  write(root_ / "assets" / "app.css", "changed");
  t += std::chrono::seconds(9);
  EXPECT_EQ(body(), "body{}") << "a change may show only once the cached copy is stale";
  t += std::chrono::seconds(1);
  EXPECT_EQ(body(), "changed") << "a copy loaded 10 s ago is read again, even while in use";

  EXPECT_EQ(f.CachedFiles(), 1u);
  // The last request was at 10 s. The sweep at 19 s finds the entry idle for 9 s and keeps it; the
  // one at 20 s finds 10 s and drops it. Sweeping must not count as use.
  t += std::chrono::seconds(9);
  f.Sweep();
  EXPECT_EQ(f.CachedFiles(), 1u);
  t += std::chrono::seconds(1);
  f.Sweep();
  EXPECT_EQ(f.CachedFiles(), 0u) << "dropped after 10 s without a request";

  EXPECT_EQ(body(), "changed");
  fs::remove(root_ / "assets" / "app.css");
  t += std::chrono::seconds(10);
  EXPECT_EQ(body(), "(passed on)") << "a deleted file is not served from memory for ever";
}

TEST_F(StaticFolderTest, IfModifiedSince) {
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "assets" / "app.css").c_str(), &st), 0);
  const std::int64_t mtime = st.st_mtim.tv_sec;
  struct Case {
    const char *name;
    std::string since;
    int status;
  } cases[] = {
      {"none", "", 200},
      {"same second", ktime::FormatHTTPDate(mtime), 304},
      {"later", ktime::FormatHTTPDate(mtime + 3600), 304},
      {"older", ktime::FormatHTTPDate(mtime - 1), 200},
      {"unparsable", "last tuesday", 200},
  };
  StaticFolder f = folder();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    if (!c.since.empty())
      req.headers.emplace_back("if-modified-since", c.since);
    Response res;
    ASSERT_TRUE(f.Serve("/app.css", req, res));
    EXPECT_EQ(res.status, c.status);
    ASSERT_FALSE(res.headers.empty());
    EXPECT_EQ(res.headers[0].first, "Last-Modified");
    EXPECT_EQ(res.headers[0].second, ktime::FormatHTTPDate(mtime));
    EXPECT_EQ(res.bodyless, c.status == 304);
  }
}

// An explicit gzip entry outweighs the wildcard, so "*, gzip;q=0" refuses. Any weight above zero
// accepts, even 0.001, and names must match whole: "x-gzip" counts as gzip, "gzipped" does not.
TEST(StaticFilesTest, AcceptsGzip) {
  struct Case {
    const char *header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, GZIP", true},
      {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"identity", false},
      {"deflate", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"gzipped", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(AcceptsGzip(c.header), c.gzip);
  }
}

// Text files get a gzip copy made when the file is read, kept while the
// bytes stay the same, and sent only to clients that take gzip.
TEST_F(StaticFolderTest, TextIsCompressedOnce) {
  // The 400 near-identical rules come to 18290 bytes, so the compressed copy has to stay below
  // 4572 to pass the size check further down.
  std::string css;
  for (int i = 0; i < 400; ++i)
    css += ".rule-" + std::to_string(i) + " { color: #123456; margin: 0 auto; }\n";
  write(root_ / "assets" / "big.css", css);
  write(root_ / "assets" / "big.png", css); // same bytes, but not text
  auto t = std::chrono::steady_clock::time_point{};
  StaticFolder f = folder([&t] { return t; });
  // EXPECT_TRUE is used because the ASSERT macros return void and would not compile in a lambda
  // that returns a Response.
  const auto serve = [&f](const char *path, const char *accept) {
    Request req;
    if (*accept != '\0')
      req.headers.emplace_back("accept-encoding", accept);
    Response res;
    EXPECT_TRUE(f.Serve(path, req, res));
    return res;
  };
  const auto header = [](const Response &res, std::string_view name) {
    for (const auto &[k, v] : res.headers)
      if (k == name)
        return v;
    return std::string("(none)");
  };

  const Response zipped = serve("/big.css", "gzip, deflate");
  EXPECT_EQ(header(zipped, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(zipped, "Vary"), "Accept-Encoding");
  ASSERT_TRUE(zipped.file);
  EXPECT_LT(zipped.file->size(), css.size() / 4);
  EXPECT_EQ(zipped.file->substr(0, 2), "\x1f\x8b") << "a gzip member";

  const Response plain = serve("/big.css", "");
  EXPECT_EQ(header(plain, "Content-Encoding"), "(none)");
  // Vary is needed on the plain answer too. Without it, a shared cache could hand this copy to
  // clients regardless of what they accept.
  EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.Body(), css);
  EXPECT_EQ(serve("/big.css", "gzip;q=0").Body(), css);

  const Response image = serve("/big.png", "gzip");
  EXPECT_EQ(header(image, "Content-Encoding"), "(none)");
  // The image is sent the same way whatever the client accepts, so there is nothing to vary on.
  EXPECT_EQ(header(image, "Vary"), "(none)");

  // Read again after the cache lifetime: same bytes, the same copy.
  t += StaticFolder::kCacheLifetime;
  // This compares the file handles, not their contents, so a fresh compression with equal bytes
  // would fail.
  EXPECT_EQ(serve("/big.css", "gzip").file, zipped.file);
  write(root_ / "assets" / "big.css", css + "/* changed */\n");
  t += StaticFolder::kCacheLifetime;
  const Response changed = serve("/big.css", "gzip");
  EXPECT_NE(changed.file, zipped.file);
  EXPECT_EQ(header(changed, "Content-Encoding"), "gzip");

  // A small file gains nothing: sent as it is, still varying.
  const Response tiny = serve("/app.css", "gzip");
  // A gzip header and trailer alone take 18 bytes, three times the six bytes of this file.
  EXPECT_EQ(tiny.Body(), "body{}");
  EXPECT_EQ(header(tiny, "Content-Encoding"), "(none)");
}

} // namespace
} // namespace web::detail
