// Tests of the kept dashboard page: sent again while nothing it was rendered
// from has changed, and every change (a write of this process, a commit of
// another connection, an update's outcome, a local midnight) shown on the
// very next request, byte for byte what a fresh render gives. "/" is served
// by Config::RenderIndex on an in-process server on 127.0.0.1, with the
// clock injected and the process in UTC. The theme counts its renders through a template function.
// The test whose name contains "Concurrency" is meant for the ThreadSanitizer
// build as well.
#include "kelvara/pages/kept_pages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvara/config/config.hpp"
#include "kelvara/pages/history.hpp"
#include "kelvara/pages/running_state.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/template/engine.hpp"
#include "platform/time/instant.hpp"
#include "platform/time/zone_env.hpp"
#include "platform/web/raw_client.hpp"
#include "platform/web/web.hpp"

#include "kelvara/test_days.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

using testdays::At;
using testdays::Day;

// Every figure of the page data, and a call that counts the renders.
constexpr std::string_view kIndex = "{{renders}}L={{range .Labels}}{{.}},{{end}}"
                                    " G={{range .GreenEnergyPercents}}{{divide . 1}},{{end}}"
                                    " E={{range .EnergyConsumptions}}{{divide . 1}},{{end}}"
                                    " GP={{divide .GreenEnergyPercent 1}}"
                                    " U={{divide .PerDayUsage 1}}"
                                    " S={{.Update.LastSuccessTime}}"
                                    " F={{.Update.Failed}}:{{.Update.Reason}}"
                                    " B={{.Base}}";

class KeptPagesTest : public ::testing::Test {
protected:
  void SetUp() override {
    zone_.emplace("UTC");
    SetNow("2023-03-10T15:00:00Z");
    // One clock function for the whole test: it must not be swapped while
    // the server's threads read it.
    ktime::SetClockForTesting([this] {
      std::lock_guard lock(clockMutex_);
      return now_;
    });

    char pattern[] = "/tmp/kelvara-kept-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto db = sqlite::Database::Open(DatabasePath());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(CreateCacheTable(**db));
    config.db = *db;
    config.HomeAssistant.InstallationDate = At("2023-01-01T00:00:00Z");
    config.Dashboard.Name = "Home";
    for (int d = 3; d <= 10; ++d)
      Put(Day(3, d), 10.0 * (d - 2), d);

    state.engine.AddFunc("renders",
                         [this](std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
                           renders_.fetch_add(1);
                           return tmpl::Value(std::string());
                         });
    ASSERT_TRUE(state.engine.AddTemplate("base", "<b>{{embed}}</b>"));
    ASSERT_TRUE(state.engine.AddTemplate("index", kIndex));
    ASSERT_TRUE(state.engine.AddTemplate(
        "history", "history {{.Period.Label}} {{printf \"%.1f\" .Total.Consumption}}{{renders}}"));

    app_.Handle({"GET", "HEAD"}, "/",
                [this](web::Context &c) { return config.RenderIndex(c, state); });
    app_.HandleBelow({"GET", "HEAD"}, "/history",
                     [this](web::Context &c) { return ServeHistory(c, config, state); });
    // The test's own requests stand for a proxy's, which may name a prefix.
    ASSERT_TRUE(app_.TrustProxy("127.0.0.1"));
    auto port = app_.Bind("0", "127.0.0.1");
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    server_ = std::thread([this] { served_ = app_.Serve(); });
  }

  void TearDown() override {
    if (server_.joinable()) {
      app_.Stop();
      server_.join();
      EXPECT_TRUE(served_) << served_.error().message();
    }
    ktime::SetClockForTesting({});
    config.db.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    zone_.reset(); // the TZ from before the test, whatever the test set
  }

public:
  std::string DatabasePath() const { return (dir_ / "database.db").string(); }

  void SetNow(const char *rfc3339) {
    const ktime::Instant t = At(rfc3339);
    std::lock_guard lock(clockMutex_);
    now_ = t;
  }

  // A row written by this process, through its own connection.
  void Put(std::int64_t day, double green, double consumption) {
    auto st = config.db->Prepare("INSERT OR REPLACE INTO cache(time, green_energy_percentage, "
                                 "energy_consumption) VALUES (?,?,?)");
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(st->BindInt64(1, day));
    ASSERT_TRUE(st->BindDouble(2, green));
    ASSERT_TRUE(st->BindDouble(3, consumption));
    ASSERT_TRUE(st->Run());
  }

  // SQL run on a connection of its own, as the sqlite3 shell would.
  void Elsewhere(const std::string &sql) {
    auto other = sqlite::Database::Open(DatabasePath());
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE((*other)->Exec(sql));
  }

  webtest::Reply Request(std::string_view method = "GET", std::string_view headers = "",
                         std::string_view path = "/") {
    const std::string request = std::string(method) + " " + std::string(path) +
                                " HTTP/1.1\r\nHost: t\r\n" + std::string(headers) +
                                "Connection: close\r\n\r\n";
    auto r = webtest::Exchange(port_, request, method == "HEAD");
    EXPECT_TRUE(r.has_value()) << "no answer";
    return r ? *r : webtest::Reply{};
  }

  // The page as a render of its own gives it now; counts no render.
  std::string Fresh() {
    std::string out;
    const int before = renders_.load();
    EXPECT_TRUE(config.renderIndexPage(out, state));
    renders_.store(before);
    return out;
  }

  int Renders() const { return renders_.load(); }
  std::uint16_t port() const { return port_; }

  Config config;
  RunningState state{""}; // the templates are added by SetUp

private:
  fs::path dir_;
  std::optional<ktime::ZoneEnv> zone_;
  std::mutex clockMutex_;
  ktime::Instant now_;
  std::atomic<int> renders_{0};
  web::App app_;
  std::uint16_t port_ = 0;
  std::thread server_;
  base::Status served_;
};

// Each history page is kept under its own path, beside the dashboard, and
// each shows a changed row on the next request.
TEST_F(KeptPagesTest, HistoryPagesAreKeptBesideTheDashboard) {
  const auto get = [this](std::string_view path) { return Request("GET", "", path).body; };
  const std::string root = get("/");
  const std::string month = get("/history/2023-03");
  const std::string year = get("/history/2023");
  EXPECT_EQ(month, "<b>history March 2023 52.0</b>");
  EXPECT_EQ(year, "<b>history 2023 52.0</b>");
  EXPECT_EQ(Renders(), 3);
  EXPECT_EQ(get("/history/2023-03"), month);
  EXPECT_EQ(get("/history/2023"), year);
  EXPECT_EQ(get("/"), root);
  EXPECT_EQ(Renders(), 3) << "all three kept";

  Elsewhere("UPDATE cache SET energy_consumption = 100 WHERE time = " + std::to_string(Day(3, 4)));
  EXPECT_EQ(get("/history/2023-03"), "<b>history March 2023 148.0</b>");
  EXPECT_EQ(get("/history/2023"), "<b>history 2023 148.0</b>");
  EXPECT_NE(get("/"), root);
  EXPECT_EQ(Renders(), 6);
}

TEST_F(KeptPagesTest, KeptPageIsSentWhileNothingChanged) {
  const webtest::Reply first = Request();
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.body, Fresh());
  EXPECT_NE(first.body.find("L=03/03,04/03,"), std::string::npos) << first.body;
  EXPECT_EQ(Renders(), 1);

  // Reads, a clock that moves within the day, HEAD: the same page, no render.
  SetNow("2023-03-10T23:59:59.999Z");
  auto st = config.db->Prepare("SELECT COUNT(*) FROM cache");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step());
  for (int i = 0; i < 3; ++i) {
    const webtest::Reply again = Request();
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
  }
  const webtest::Reply head = Request("HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(first.body.size()));
  EXPECT_EQ(Renders(), 1);
}

// A page kept for one prefix is never sent under another: its links would
// lead out of the other one.
TEST_F(KeptPagesTest, KeptPerPrefix) {
  const webtest::Reply root = Request();
  EXPECT_TRUE(root.body.ends_with(" B=</b>")) << root.body;
  const webtest::Reply a = Request("GET", "X-Ingress-Path: /api/hassio_ingress/a\r\n");
  EXPECT_TRUE(a.body.ends_with(" B=/api/hassio_ingress/a/</b>")) << a.body;
  const webtest::Reply aAgain = Request("GET", "X-Ingress-Path: /api/hassio_ingress/a\r\n");
  EXPECT_EQ(aAgain.body, a.body);
  EXPECT_EQ(Renders(), 2) << "the same prefix again: the kept page";
  const webtest::Reply b = Request("GET", "X-Ingress-Path: /api/hassio_ingress/b\r\n");
  EXPECT_TRUE(b.body.ends_with(" B=/api/hassio_ingress/b/</b>")) << b.body;
  EXPECT_EQ(Request().body, root.body);
  EXPECT_EQ(Renders(), 4);
}

TEST_F(KeptPagesTest, EachChangeShowsOnTheNextRequest) {
  struct Case {
    const char *name;
    std::function<void(KeptPagesTest &)> change;
  };
  const Case cases[] = {
      {"a row written by this process", [](KeptPagesTest &t) { t.Put(Day(3, 10), 55, 12.5); }},
      {"a row deleted by this process",
       [](KeptPagesTest &t) {
         ASSERT_TRUE(
             t.config.db->Exec("DELETE FROM cache WHERE time = " + std::to_string(Day(3, 5))));
       }},
      {"an UPDATE from another connection",
       [](KeptPagesTest &t) {
         t.Elsewhere("UPDATE cache SET energy_consumption = 99 WHERE time = " +
                     std::to_string(Day(3, 9)));
       }},
      {"a transaction of another connection",
       [](KeptPagesTest &t) {
         t.Elsewhere("BEGIN; DELETE FROM cache WHERE time < " + std::to_string(Day(3, 8)) +
                     "; UPDATE cache SET green_energy_percentage = 1; COMMIT;");
       }},
      {"a failed update",
       [](KeptPagesTest &t) {
         t.state.updates.RecordFailure(At("2023-03-10T14:00:00Z"), "Home Assistant is down");
       }},
      {"an update that succeeded",
       [](KeptPagesTest &t) { t.state.updates.RecordSuccess(At("2023-03-10T15:00:00Z")); }},
      {"the local midnight: the window moves on a day",
       [](KeptPagesTest &t) { t.SetNow("2023-03-11T00:00:00Z"); }},
      // The file stays in WAL mode for the cases after this one.
      {"another connection switching to WAL mode and writing",
       [](KeptPagesTest &t) {
         t.Elsewhere("PRAGMA journal_mode=WAL; UPDATE cache SET energy_consumption = 7;");
       }},
      {"an UPDATE from another connection in WAL mode",
       [](KeptPagesTest &t) {
         t.Elsewhere("UPDATE cache SET energy_consumption = 8 WHERE time = " +
                     std::to_string(Day(3, 4)));
       }},
      {"a row written by this process in WAL mode",
       [](KeptPagesTest &t) { t.Put(Day(3, 10), 5, 6); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetNow("2023-03-10T15:00:00Z");
    const webtest::Reply before = Request(); // renders and keeps the page
    ASSERT_EQ(before.status, 200);
    ASSERT_EQ(Request().body, before.body);
    const int renders = Renders();

    c.change(*this);
    const webtest::Reply after = Request();
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, Fresh());
    EXPECT_NE(after.body, before.body);
    EXPECT_EQ(Renders(), renders + 1);
    // And the new page is kept in turn.
    EXPECT_EQ(Request().body, after.body);
    EXPECT_EQ(Renders(), renders + 1);

    // Back to eight days, for the next case.
    ASSERT_TRUE(config.db->Exec("DELETE FROM cache"));
    for (int d = 3; d <= 10; ++d)
      Put(Day(3, d), 10.0 * (d - 2), d);
  }
}

// A failed read is answered with its error and never kept.
TEST_F(KeptPagesTest, FailedRenderIsNotKept) {
  ASSERT_EQ(Request().status, 200);
  Elsewhere("DROP TABLE cache");
  const webtest::Reply failed = Request();
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("no such table: cache"), std::string::npos) << failed.body;
  Elsewhere(std::string(kCreateCacheTable) + std::string(kAddSourceColumn) +
            ";INSERT INTO cache VALUES (" + std::to_string(Day(3, 10)) + ", 50, 4, 'history');");
  const webtest::Reply back = Request();
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, Fresh());
  EXPECT_NE(back.body.find("L=10/03, G=2, E=4,"), std::string::npos) << back.body;
}

// Clients asking in a loop while this process rewrites today's row, each with
// a larger figure: once an answer shows a figure, no later answer to the same
// client shows an older one, and after the last write every answer is fresh.
TEST_F(KeptPagesTest, ConcurrencyNoAnswerIsOlderThanTheLastOne) {
  constexpr int kWrites = 40;
  constexpr int kClients = 4;
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  std::atomic<int> regressions{0}, failures{0};
  // The last figure of "E=": today's consumption.
  auto today = [](const std::string &body) {
    const std::size_t end = body.find(", GP=");
    const std::size_t start = body.rfind(',', end - 1);
    return end == std::string::npos || start == std::string::npos
               ? -1.0
               : std::stod(body.substr(start + 1, end - start - 1));
  };
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      double seen = 0;
      for (int n = 0; n < 2000 && !done.load(); ++n) {
        const std::string request = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
        auto r = webtest::Exchange(port(), request);
        if (!r || r->status != 200) {
          failures.fetch_add(1);
          continue;
        }
        const double figure = today(r->body);
        if (figure < seen)
          regressions.fetch_add(1);
        seen = std::max(seen, figure);
      }
    });
  for (int k = 1; k <= kWrites; ++k)
    Put(Day(3, 10), 50, 100 + k);
  done.store(true);
  for (std::thread &t : clients)
    t.join();
  EXPECT_EQ(regressions.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  const webtest::Reply last = Request();
  EXPECT_EQ(last.body, Fresh());
  EXPECT_EQ(today(last.body), 100 + kWrites);
}

} // namespace
} // namespace kelvara
