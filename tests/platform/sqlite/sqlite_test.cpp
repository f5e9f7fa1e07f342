// Tests of the SQLite layer on a temporary database file: statements and
// their errors, NaN handling, statement reuse, the cache of prepared
// statements, reading all rows in one locked loop, and concurrent use of one
// Database from many threads.
#include "platform/sqlite/sqlite.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sqlite {
namespace {

constexpr std::string_view kTable = "CREATE TABLE IF NOT EXISTS \"cache\" (\n"
                                    "\t\t\"time\"\tNUMERIC NOT NULL,\n"
                                    "\t\t\"green_energy_percentage\"\tREAL NOT NULL,\n"
                                    "\t\t\"energy_consumption\"\tREAL NOT NULL,\n"
                                    "\t\tPRIMARY KEY(\"time\")\n"
                                    "\t);";

class SqliteTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "sqlite-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto db = Database::Open((dir_ / "database.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_->Exec(kTable).has_value());
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Inserts one row through a fresh statement.
  base::Status Insert(std::int64_t time, double green, double consumption) {
    auto st = db_->Prepare("INSERT OR REPLACE INTO cache(time, green_energy_percentage, "
                           "energy_consumption) VALUES(?, ?, ?)");
    if (!st)
      return base::Fail(st.error());
    if (auto s = st->BindInt64(1, time); !s)
      return s;
    if (auto s = st->BindDouble(2, green); !s)
      return s;
    if (auto s = st->BindDouble(3, consumption); !s)
      return s;
    return st->Run();
  }

  std::int64_t Count() {
    auto st = db_->Prepare("SELECT COUNT(*) FROM cache");
    EXPECT_TRUE(st.has_value());
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->ColumnInt64(0);
  }

  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(SqliteTest, WritesAndReadsRows) {
  ASSERT_TRUE(Insert(1673740800, 42.5, 7.25).has_value());
  ASSERT_TRUE(Insert(4102444800, 0, 1e10).has_value()); // a key past 32-bit seconds
  ASSERT_TRUE(Insert(1673740800, 50, 8).has_value());   // replaces the first

  auto st = db_->Prepare("SELECT time, green_energy_percentage, energy_consumption FROM cache "
                         "WHERE time > ? ORDER BY time");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->BindInt64(1, 0).has_value());
  std::vector<std::int64_t> times;
  std::vector<double> greens;
  while (true) {
    auto row = st->Step();
    ASSERT_TRUE(row.has_value()) << row.error().message();
    if (!*row)
      break;
    times.push_back(st->ColumnInt64(0));
    greens.push_back(st->ColumnDouble(1));
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{1673740800, 4102444800}));
  EXPECT_EQ(greens, (std::vector<double>{50, 0}));

  // Re-creating the table leaves the rows alone.
  ASSERT_TRUE(db_->Exec(kTable).has_value());
  EXPECT_EQ(Count(), 2);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  struct Case {
    const char *name;
    const char *sql;
    const char *message;
  };
  static constexpr Case kCases[] = {
      {"syntax", "SELEC 1", "near \"SELEC\": syntax error"},
      {"unknown table", "SELECT * FROM missing", "no such table: missing"},
      {"empty", "  ", "empty statement"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = db_->Prepare(c.sql);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
  }
  auto exec = db_->Exec("DROP TABLE missing");
  ASSERT_FALSE(exec.has_value());
  EXPECT_EQ(exec.error().message(), "no such table: missing");
}

TEST_F(SqliteTest, NaNIsBoundAsNullAndRefused) {
  auto status = Insert(1, std::nan(""), 1);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message().find("NOT NULL constraint failed: cache."), std::string::npos)
      << status.error().message();
  EXPECT_EQ(Count(), 0);
}

TEST_F(SqliteTest, StatementIsReusableAfterRunAndFailure) {
  auto st = db_->Prepare("INSERT INTO cache(time, green_energy_percentage, energy_consumption) "
                         "VALUES(?, ?, ?)");
  ASSERT_TRUE(st.has_value());
  for (std::int64_t day = 0; day < 3; ++day) {
    ASSERT_TRUE(st->BindInt64(1, day).has_value());
    ASSERT_TRUE(st->BindDouble(2, 1).has_value());
    ASSERT_TRUE(st->BindDouble(3, 2).has_value());
    ASSERT_TRUE(st->Run().has_value());
  }
  // A duplicate key fails, and the statement still works afterwards.
  ASSERT_TRUE(st->BindInt64(1, 0).has_value());
  auto duplicate = st->Run();
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_NE(duplicate.error().message().find("UNIQUE constraint failed"), std::string::npos);
  ASSERT_TRUE(st->BindInt64(1, 9).has_value());
  ASSERT_TRUE(st->Run().has_value());
  EXPECT_EQ(Count(), 4);

  // Reset clears the bindings: the NULL time is refused.
  st->Reset();
  auto cleared = st->Run();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_NE(cleared.error().message().find("NOT NULL constraint failed"), std::string::npos);
}

TEST_F(SqliteTest, ClosedStatementFailsClearly) {
  auto st = db_->Prepare("SELECT 1");
  ASSERT_TRUE(st.has_value());
  st->Close();
  st->Close(); // twice is harmless
  EXPECT_FALSE(st->Step().has_value());
  EXPECT_FALSE(st->BindInt64(1, 1).has_value());
  EXPECT_FALSE(st->Run().has_value());

  // A moved-from statement is closed; the moved-to one works.
  auto other = db_->Prepare("SELECT 7");
  ASSERT_TRUE(other.has_value());
  Statement moved = std::move(*other);
  EXPECT_FALSE(other->Step().has_value());
  ASSERT_TRUE(moved.Step().value());
  EXPECT_EQ(moved.ColumnInt64(0), 7);
}

TEST_F(SqliteTest, StatementKeepsTheDatabaseAlive) {
  auto st = db_->Prepare("SELECT 'kept', NULL");
  ASSERT_TRUE(st.has_value());
  db_.reset();
  auto row = st->Step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(st->ColumnText(0), "kept");
  EXPECT_TRUE(st->ColumnIsNull(1));
  EXPECT_FALSE(st->ColumnIsNull(0));
}

TEST(SqliteOpen, FailsWithSqliteMessage) {
  const std::string dir = (std::filesystem::temp_directory_path() / "no-such-dir-sqlite").string();
  std::filesystem::remove_all(dir);
  auto db = Database::Open(dir + "/database.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

constexpr std::string_view kWindow =
    "SELECT time, green_energy_percentage, energy_consumption FROM cache WHERE time > ?";

// Reads the window through a cached statement with ForEach.
base::Result<std::vector<std::int64_t>> ReadKeys(Database &db, std::int64_t after) {
  auto st = db.PrepareCached(kWindow);
  if (!st)
    return base::Fail(st.error());
  if (auto s = st->BindInt64(1, after); !s)
    return base::Fail(s.error());
  std::vector<std::int64_t> keys;
  if (auto s = st->ForEach([&keys](const Row &row) {
        keys.push_back(row.Int64(0));
        return base::Status{};
      });
      !s)
    return base::Fail(s.error());
  return keys;
}

TEST_F(SqliteTest, CachedStatementIsReusedAndComesBackClean) {
  for (std::int64_t t = 1; t <= 3; ++t)
    ASSERT_TRUE(Insert(t, 50, t).has_value());

  auto first = db_->PrepareCached(kWindow);
  ASSERT_TRUE(first.has_value());
  // Left mid-iteration with a binding: closing must reset it, or it would keep
  // the file's read lock and the next user would carry on from row two.
  ASSERT_TRUE(first->BindInt64(1, 1).has_value());
  ASSERT_TRUE(first->Step().value());
  EXPECT_EQ(first->ColumnInt64(0), 2);
  first->Close();
  EXPECT_EQ(db_->IdleStatements(), 1u);

  // Another connection can write now: no read lock is left behind (no busy
  // time-out, so a kept lock fails at once with "database is locked").
  auto other = Database::Open((dir_ / "database.db").string());
  ASSERT_TRUE(other.has_value());
  auto write = (*other)->Exec("INSERT INTO cache VALUES(4, 1, 1)");
  ASSERT_TRUE(write.has_value()) << write.error().message();

  auto again = db_->PrepareCached(kWindow);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(db_->IdleStatements(), 0u); // taken from the idle list, not a new one
  // Bindings were cleared: an unbound parameter is NULL, and time > NULL is
  // never true.
  auto row = again->Step();
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(*row);
  again->Close();

  auto keys = ReadKeys(*db_, 0);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(db_->IdleStatements(), 1u);

  // An uncached statement of the same text is finalized on close, as before.
  auto plain = db_->Prepare(kWindow);
  ASSERT_TRUE(plain.has_value());
  plain->Close();
  EXPECT_EQ(db_->IdleStatements(), 1u);
}

TEST_F(SqliteTest, CachedStatementsInUseAtOnceAreDistinct) {
  ASSERT_TRUE(Insert(1, 50, 1).has_value());
  ASSERT_TRUE(Insert(2, 50, 2).has_value());
  auto a = db_->PrepareCached(kWindow);
  auto b = db_->PrepareCached(kWindow);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->BindInt64(1, 0).has_value());
  ASSERT_TRUE(b->BindInt64(1, 1).has_value());
  // Interleaved steps: each keeps its own position and binding.
  ASSERT_TRUE(a->Step().value());
  ASSERT_TRUE(b->Step().value());
  EXPECT_EQ(a->ColumnInt64(0), 1);
  EXPECT_EQ(b->ColumnInt64(0), 2);
  ASSERT_TRUE(a->Step().value());
  EXPECT_EQ(a->ColumnInt64(0), 2);
  EXPECT_FALSE(b->Step().value());
  a->Close();
  b->Close();
  EXPECT_EQ(db_->IdleStatements(), 2u);

  // The idle list is bounded; statements beyond it are finalized.
  std::vector<Statement> many;
  for (std::size_t i = 0; i < Database::kMaxIdleStatements + 3; ++i) {
    auto st = db_->PrepareCached(kWindow);
    ASSERT_TRUE(st.has_value());
    many.push_back(std::move(*st));
  }
  EXPECT_EQ(db_->IdleStatements(), 0u);
  many.clear();
  EXPECT_EQ(db_->IdleStatements(), Database::kMaxIdleStatements);

  // A failed preparation is reported and caches nothing.
  auto bad = db_->PrepareCached("SELECT * FROM missing");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "no such table: missing");
}

TEST_F(SqliteTest, ForEachReadsRowsAndStopsOnErrors) {
  ASSERT_TRUE(Insert(1, 25.5, 1).has_value());
  ASSERT_TRUE(Insert(2, 50, 2).has_value());
  ASSERT_TRUE(Insert(3, 75, 3).has_value());
  auto st = db_->PrepareCached("SELECT time, green_energy_percentage, NULL, 'day' || time "
                               "FROM cache WHERE time > ? ORDER BY time");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->BindInt64(1, 0).has_value());

  std::vector<std::string> seen;
  auto all = st->ForEach([&seen](const Row &row) {
    EXPECT_TRUE(row.IsNull(2));
    EXPECT_FALSE(row.IsNull(0));
    seen.push_back(row.Text(3) + "=" + std::to_string(row.Double(1)));
    return base::Status{};
  });
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"day1=25.500000", "day2=50.000000", "day3=75.000000"}));

  // A callback's error ends the loop; the statement is reset, keeps its
  // binding and runs again from the first row.
  int calls = 0;
  auto stopped = st->ForEach([&calls](const Row &) -> base::Status {
    return ++calls == 2 ? base::Fail("enough") : base::Status{};
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(calls, 2);
  seen.clear();
  ASSERT_TRUE(st->ForEach([&seen](const Row &row) {
                  seen.push_back(row.Text(3));
                  return base::Status{};
                }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"day1", "day2", "day3"}));

  // SQLite's own step errors come back with its message.
  auto failing = db_->Prepare("SELECT abs(-9223372036854775807 - 1)");
  ASSERT_TRUE(failing.has_value());
  auto overflow = failing->ForEach([](const Row &) { return base::Status{}; });
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "integer overflow");

  st->Close();
  EXPECT_FALSE(st->ForEach([](const Row &) { return base::Status{}; }).has_value());
}

// A version read after any change differs from one read before it, whoever
// made the change; reads leave it as it was.
TEST_F(SqliteTest, VersionMovesWithEveryChangeAndOnlyThen) {
  auto otherDb = Database::Open((dir_ / "database.db").string());
  ASSERT_TRUE(otherDb.has_value()) << otherDb.error().message();
  std::shared_ptr<Database> other = *otherDb;
  auto run = [](Database &db, const char *sql) {
    auto st = db.Prepare(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE(st->Run().has_value()) << sql;
  };
  struct Case {
    const char *name;
    std::function<void()> action;
    bool changes;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a read of this connection", [&] { Count(); }, false},
      {"a cached read, all rows", [&] { ASSERT_TRUE(ReadKeys(*db_, 0).has_value()); }, false},
      {"a read of another connection", [&] { run(*other, "SELECT * FROM cache"); }, false},
      {"an insert of this connection", [&] { ASSERT_TRUE(Insert(10, 1, 2).has_value()); }, true},
      {"an update stepped row by row",
       [&] {
         auto st = db_->Prepare("UPDATE cache SET green_energy_percentage = 3");
         ASSERT_TRUE(st.has_value());
         ASSERT_TRUE(st->Step().has_value());
       },
       true},
      {"a statement text of this connection",
       [&] { ASSERT_TRUE(db_->Exec("DELETE FROM cache").has_value()); }, true},
      {"a transaction of this connection rolled back",
       [&] {
         run(*db_, "BEGIN");
         ASSERT_TRUE(Insert(11, 1, 2).has_value());
         run(*db_, "ROLLBACK");
       },
       true},
      {"a read inside a transaction of this connection, then its end",
       [&] {
         run(*db_, "BEGIN");
         Count();
         run(*db_, "COMMIT");
       },
       true},
      {"an insert of another connection",
       [&] { run(*other, "INSERT INTO cache VALUES (12, 1, 2)"); }, true},
      {"a schema change of another connection", [&] { run(*other, "CREATE TABLE other (x)"); },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto before = db_->CurrentVersion();
    ASSERT_TRUE(before.has_value()) << before.error().message();
    c.action();
    auto after = db_->CurrentVersion();
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(*after != *before, c.changes);
  }
}

// Another connection's transaction counts once it is committed, not before:
// in the default journal mode while that connection holds the file locked,
// and in WAL mode, where the version is SQLite's data_version.
TEST_F(SqliteTest, VersionSeesCommitsNotWorkInProgress) {
  auto otherDb = Database::Open((dir_ / "database.db").string());
  ASSERT_TRUE(otherDb.has_value()) << otherDb.error().message();
  Database &other = **otherDb;
  for (const char *mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(other.Exec(std::string("PRAGMA journal_mode=") + mode).has_value());
    auto before = db_->CurrentVersion();
    ASSERT_TRUE(before.has_value()) << before.error().message();
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE").has_value());
    ASSERT_TRUE(other.Exec("INSERT OR REPLACE INTO cache VALUES (1, 2, 3)").has_value());
    if (std::string_view(mode) == "DELETE") {
      auto during = db_->CurrentVersion();
      ASSERT_TRUE(during.has_value()) << during.error().message();
      EXPECT_EQ(*during, *before);
    }
    ASSERT_TRUE(other.Exec("COMMIT").has_value());
    auto after = db_->CurrentVersion();
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_NE(*after, *before);
    auto again = db_->CurrentVersion();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *after);
  }
}

// Writers and readers share one Database. With no busy time-out, any call that
// reached SQLite unserialized would fail with "database is locked" or misuse.
TEST_F(SqliteTest, ConcurrentUseFromManyThreads) {
  ASSERT_TRUE(db_->Exec("PRAGMA synchronous=OFF").has_value()); // speed only
  constexpr int kThreads = 8;
  constexpr int kRowsPerThread = 100;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &errors] {
      auto insert = db_->Prepare("INSERT OR REPLACE INTO cache VALUES(?, ?, ?)");
      auto read = db_->Prepare("SELECT COUNT(*), SUM(energy_consumption) FROM cache");
      if (!insert || !read) {
        errors[t] = "prepare failed";
        return;
      }
      for (int i = 0; i < kRowsPerThread; ++i) {
        const std::int64_t key = t * kRowsPerThread + i;
        base::Status s = insert->BindInt64(1, key);
        if (s)
          s = insert->BindDouble(2, 1);
        if (s)
          s = insert->BindDouble(3, 2);
        if (s)
          s = insert->Run();
        if (!s) {
          errors[t] = s.error().message();
          return;
        }
        auto row = read->Step();
        if (!row || !*row) {
          errors[t] = row ? "no row" : row.error().message();
          return;
        }
        read->Reset();
        // Cached reads too: every thread takes and gives back the same text.
        auto keys = ReadKeys(*db_, key - 1);
        if (!keys || keys->empty() || keys->front() != key) {
          errors[t] = keys ? "own row not read back" : keys.error().message();
          return;
        }
      }
    });
  }
  for (auto &thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(Count(), kThreads * kRowsPerThread);
}

} // namespace
} // namespace sqlite
