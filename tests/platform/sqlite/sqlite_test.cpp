// Tests of the SQLite layer on a temporary database file: statements and
// their errors, NaN handling, statement reuse, and concurrent use of one
// Database from many threads.
#include "platform/sqlite/sqlite.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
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
