// Loading a theme folder (order, names, failures) and rendering pages in a
// layout, one at a time and from many threads at once.
#include "platform/template/engine.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace tmpl {
namespace {

namespace fs = std::filesystem;

// A fresh theme folder under the system's temporary directory.
class TemplateThemeFolder : public ::testing::Test {
protected:
  // ASSERT_NE returns from SetUp when no folder could be made, so root_ is set only once mkdtemp
  // has succeeded. mkdtemp writes the final name over the X's, which is why pattern is a writable
  // array and not a pointer to a literal.
  void SetUp() override {
    char pattern[] = "/tmp/kelvara-theme-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing, so leftovers do not fail a test.
  // Symbolic links are removed themselves, not what they point to.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Parent folders are made on demand, so "a/x.html" needs no setup of its own. Writing an
  // existing name replaces its text. The temporary stream closes at the end of the statement, so
  // the text is in the file before a later Load.
  void write(const std::string &rel, const std::string &text) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Folds success and failure into one string, so a single EXPECT_EQ can check either the page or
  // the message after "ERROR: ". The layout is fixed, so a test that expects a page must supply
  // base.html.
  std::string render(const Engine &e, std::string_view page, const Value &data = Value()) {
    std::string out;
    auto st = e.Render(out, page, data, "base");
    return st ? out : "ERROR: " + st.error().message();
  }
  fs::path root_;
};

TEST_F(TemplateThemeFolder, NamesComeFromRelativePathsWithTheExtensionCaseSensitive) {
  write("base.html", "[{{embed}}]");
  write("index.html", "index");
  write("parts/nav.html", "nav");
  write("assets/x.html", "asset");
  // This text opens an action and never closes it, so Load would fail if the file were parsed. The
  // successful Load below therefore also proves that the other extensions were skipped.
  write("assets/app.css", "{{ not a template");
  write("UPPER.HTML", "{{ not a template");
  write("index.htm", "{{ not a template");
  // Taking the extension off leaves nothing, so this file is registered under the empty name that
  // the first loop looks up.
  write(".html", "nameless");
  Engine e(root_.string(), ".html");
  ASSERT_TRUE(e.Load());
  for (const char *name : {"base", "index", "parts/nav", "assets/x", ""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(e.Has(name));
  }
  for (const char *name : {"UPPER", "index.htm", "assets/app.css", "UPPER.HTML"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(e.Has(name));
  }
  EXPECT_EQ(render(e, "parts/nav"), "[nav]");
  EXPECT_EQ(render(e, "assets/x"), "[asset]");
}

// Entries are compared folder by folder, not as whole path strings. As strings "a.html" would come
// before "a/x.html", because '.' sorts before '/', and the result would be "from a/x|i".
TEST_F(TemplateThemeFolder, LaterFilesInLexicalOrderReplaceDefinitions) {
  // Walk order: "a" (folder) before "a.html" before "b.html"; a later
  // definition of "shared" wins, an empty one does not.
  write("a/x.html", "{{define \"shared\"}}from a/x{{end}}");
  write("a.html", "{{define \"shared\"}}from a{{end}}");
  // A body of white space alone counts as empty, so "from a" survives although b.html comes later.
  write("b.html", "{{define \"shared\"}} {{end}}");
  write("base.html", "{{template \"shared\"}}|{{embed}}");
  write("index.html", "i");
  Engine e(root_.string(), ".html");
  ASSERT_TRUE(e.Load());
  EXPECT_EQ(render(e, "index"), "from a|i");
}

TEST_F(TemplateThemeFolder, FirstBadFileEndsLoadingAndKeepsWhatCameBefore) {
  write("a.html", "a");
  write("base.html", "<{{embed}}>");
  write("c.html", "{{if}}");
  write("d.html", "d");
  Engine e(root_.string(), ".html");
  auto st = e.Load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "template: c:1: missing value for if");
  // The '<' in base.html is followed by an action, not a tag name, so it is stray text and becomes
  // "&lt;". The '>' needs no escaping and stays.
  EXPECT_EQ(render(e, "a"), "&lt;a>");
  EXPECT_EQ(render(e, "d"), "ERROR: render: template d does not exist");
  EXPECT_FALSE(e.Has("c"));
}

TEST_F(TemplateThemeFolder, UnreadableFileEndsLoading) {
  struct Case {
    const char *name;
    const char *target; // what b.html links to
    const char *wantError;
  } cases[] = {
      {"dangling link", "missing-target", "open "},
      {"link to a folder", "folder", "read "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture runs SetUp once per test, not per case. Each case needs a fresh folder, since
    // create_symlink throws if b.html is still there from the case before.
    TearDown();
    SetUp();
    write("a.html", "a");
    write("folder/inner.txt", "");
    // "missing-target" is never created, so opening the link fails. "folder" exists through
    // inner.txt, and a folder can be opened for reading, so there the failure comes only at the
    // read.
    fs::create_symlink(root_ / c.target, root_ / "b.html");
    write("c.html", "c");
    Engine e(root_.string(), ".html");
    auto st = e.Load();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.wantError, 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find("b.html"), std::string::npos) << st.error().message();
    EXPECT_TRUE(e.Has("a"));
    EXPECT_FALSE(e.Has("c"));
  }
}

TEST_F(TemplateThemeFolder, MissingFolderFailsAndRenderSaysSo) {
  Engine e((root_ / "nope").string(), ".html");
  auto st = e.Load();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("nope"), std::string::npos);
  // base is missing too, yet the message names index: the page is looked up before the layout.
  EXPECT_EQ(render(e, "index"), "ERROR: render: template index does not exist");
}

TEST_F(TemplateThemeFolder, LoadsOnlyOnce) {
  write("base.html", "{{embed}}");
  write("index.html", "first");
  Engine e(root_.string(), ".html");
  ASSERT_TRUE(e.Load());
  write("index.html", "second");
  write("new.html", "new");
  // The second Load succeeds without reading the folder again, so neither the changed nor the
  // added file shows up.
  ASSERT_TRUE(e.Load());
  EXPECT_EQ(render(e, "index"), "first");
  EXPECT_FALSE(e.Has("new"));
}

TEST_F(TemplateThemeFolder, EscapingErrorsAreReportedAtLoadAndOnlyThatPageFails) {
  write("base.html", "<main>{{embed}}</main>");
  write("good.html", "ok");
  write("open.html", "line1\n<script>");
  Engine e(root_.string(), ".html");
  auto st = e.Load();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("template: open:2: ends in a non-text context"),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ(render(e, "good"), "<main>ok</main>");
  EXPECT_EQ(render(e, "open").rfind("ERROR: template: open:2:", 0), 0u);
}

TEST(TemplateRender, MissingPageOrLayoutAndFailuresLeaveOutputAlone) {
  Engine e("", ".html");
  ASSERT_TRUE(e.AddTemplate("base", "<main>{{embed}}</main>{{.After}}"));
  ASSERT_TRUE(e.AddTemplate("index", "hi {{.Name}}"));
  // The data has no L, so this is valid when added and fails only while running, inside the
  // layout's <main>.
  ASSERT_TRUE(e.AddTemplate("broken", "{{index .L 3}}"));
  ASSERT_TRUE(e.AddTemplate("self", "{{embed}}"));
  struct Case {
    const char *name;
    const char *page;
    const char *layout;
    const char *wantError;
  } cases[] = {
      {"missing page", "nope", "base", "render: template nope does not exist"},
      {"missing layout", "index", "nolayout", "render: layout nolayout does not exist"},
      {"execution error", "broken", "base", "error calling index: index of untyped nil"},
      {"page calling embed", "self", "base", "embed called from the page it embeds"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The old content must survive even when the layout has already produced text, as with
    // "broken".
    std::string out = "kept";
    auto st = e.Render(out, c.page, Value(Value::Map{{"Name", Value("x")}}), c.layout);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.wantError), std::string::npos) << st.error().message();
    EXPECT_EQ(out, "kept");
  }
  // A successful Render appends to the string instead of replacing it. Name is used by the page
  // and After by the layout, so both see the same data.
  std::string out = "> ";
  ASSERT_TRUE(e.Render(out, "index",
                       Value(Value::Map{{"Name", Value("<x>")}, {"After", Value("&")}}), "base"));
  EXPECT_EQ(out, "> <main>hi &lt;x&gt;</main>&amp;");
}

TEST(TemplateRender, ConcurrentRendersOfDifferentPagesThroughOneLayout) {
  Engine e("", ".html");
  // Title, body and script each need a different escaping, so every render passes through several
  // contexts of the shared layout.
  ASSERT_TRUE(e.AddTemplate("base", "<title>{{.Title}}</title><main>{{embed}}</main>"
                                    "<script>var d = {{.Days}};</script>"));
  constexpr int kPages = 8;
  for (int p = 0; p < kPages; ++p)
    ASSERT_TRUE(
        e.AddTemplate("page" + std::to_string(p),
                      "<h1>page " + std::to_string(p) + "</h1>{{range .Days}}<i>{{.}}</i>{{end}}"));
  // Page p gets p + 1 days of the form d * 10 + p, so page 2 gets 2, 12, 22. Lengths and values
  // differ between pages, which makes output mixed up between threads visible.
  auto dataFor = [](int p) {
    Value::List days;
    for (int d = 0; d <= p; ++d)
      days.push_back(Value(d * 10 + p));
    return Value(Value::Map{{"Title", Value("T" + std::to_string(p))}, {"Days", Value(days)}});
  };
  // Builds the page by hand, apart from the engine. For p = 1 the items are "<i>1</i><i>11</i>"
  // and the script holds "[1,11]".
  auto expected = [](int p) {
    std::string items;
    std::string json;
    for (int d = 0; d <= p; ++d) {
      items += "<i>" + std::to_string(d * 10 + p) + "</i>";
      json += (d ? "," : "") + std::to_string(d * 10 + p);
    }
    return "<title>T" + std::to_string(p) + "</title><main><h1>page " + std::to_string(p) +
           "</h1>" + items + "</main><script>var d = [" + json + "];</script>";
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it. Everything else is captured by reference
    // and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The offset t starts the eight threads on eight different pages, and each then cycles
        // through all of them.
        const int p = (t + i) % kPages;
        std::string out;
        if (!e.Render(out, "page" + std::to_string(p), dataFor(p), "base") || out != expected(p))
          ++failures;
      }
    });
  }
  // All threads must have finished before failures is read, and before the engine and the lambdas
  // they refer to are destroyed.
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace tmpl
