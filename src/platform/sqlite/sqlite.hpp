// A thin RAII layer over the SQLite C API: a database handle and prepared
// statements with bound parameters. <sqlite3.h> stays out of this header.
//
// Thread safety: a Database is safe for concurrent use from many threads (one
// serialized connection: every call into it holds its mutex, so our own
// threads never see "database is locked" from each other). A Statement belongs
// to one thread at a time.
//
//   auto db = sqlite::Database::Open("./database.db");
//   auto st = (*db)->Prepare("SELECT time FROM cache WHERE time > ?");
//   st->BindInt64(1, bound);
//   while (auto row = st->Step()) { if (!*row) break; ... st->ColumnInt64(0) ... }
//
// A read that runs often takes its statement from the Database's small cache
// and steps all rows under one hold of the lock:
//
//   auto st = (*db)->PrepareCached("SELECT time FROM cache WHERE time > ?");
//   st->BindInt64(1, bound);
//   st->ForEach([&](const sqlite::Row &row) { keys.push_back(row.Int64(0)); return base::Status{};
//   });
//
// Whether anything changed the database between two moments, by this
// connection or any other, even in another process:
//
//   auto before = (*db)->CurrentVersion();
//   ... later ...
//   auto now = (*db)->CurrentVersion();
//   bool unchanged = before && now && *before == *now;
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

struct sqlite3;
struct sqlite3_file;
struct sqlite3_stmt;

namespace sqlite {

class Statement;

/// The current row of a statement, handed to Statement::ForEach's callback;
/// valid only during that call.
class Row {
public:
  [[nodiscard]] std::int64_t Int64(int index) const;
  [[nodiscard]] double Double(int index) const;
  [[nodiscard]] std::string Text(int index) const;
  /// True when the column holds SQL NULL.
  [[nodiscard]] bool IsNull(int index) const;

private:
  explicit Row(sqlite3_stmt *stmt) : stmt_(stmt) {}
  friend class Statement;
  sqlite3_stmt *stmt_;
};

/// Where a database stands at one moment; two readings are equal only when
/// nothing has changed the database in between (see Database::CurrentVersion).
struct Version {
  /// Statements run on this connection that could have changed the database.
  std::uint64_t ownWrites = 0;
  /// The file's change counter, raised by every commit; -1 in WAL mode.
  std::int64_t fileChanges = -1;
  /// SQLite's data_version, which moves with every commit of another
  /// connection; read in WAL mode only, -1 otherwise.
  std::int64_t dataVersion = -1;
  bool operator==(const Version &) const = default;
};

class Database : public std::enable_shared_from_this<Database> {
public:
  /// Opens `path` for reading and writing, creating it when missing; no busy
  /// time-out. Errors carry SQLite's own message.
  [[nodiscard]] static base::Result<std::shared_ptr<Database>> Open(const std::string &path);

  ~Database();
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  /// Runs one statement with no parameters and no rows.
  [[nodiscard]] base::Status Exec(std::string_view sql);
  [[nodiscard]] base::Result<Statement> Prepare(std::string_view sql);
  /// Like Prepare, but the statement comes from, and on Close goes back to, a
  /// small list of idle statements of this connection: a read that runs on
  /// every request is compiled once, not each time. A returned statement is
  /// reset and its bindings cleared first (so it holds no read lock on the
  /// file and carries nothing over); each caller gets a statement of its own,
  /// so two threads asking for the same text at once get two.
  [[nodiscard]] base::Result<Statement> PrepareCached(std::string_view sql);

  /// The most idle statements kept; a statement closed while the list is full
  /// is finalized.
  static constexpr std::size_t kMaxIdleStatements = 8;
  /// The number of idle statements kept now (for tests and diagnostics).
  [[nodiscard]] std::size_t IdleStatements();

  /// Where the database stands now. Exact: every statement of this connection
  /// that may write counts (any statement but a plain read outside a
  /// transaction, failed ones included), and so does every completed commit
  /// of any other connection, also of other processes. In the default
  /// rollback-journal mode this costs one read of the file's first bytes and
  /// no lock; in WAL mode a short read transaction, which fails while
  /// another connection holds the database locked.
  [[nodiscard]] base::Result<Version> CurrentVersion();

private:
  explicit Database(sqlite3 *handle) : handle_(handle) {}
  friend class Statement;
  struct Idle {
    std::string sql;
    sqlite3_stmt *stmt;
  };
  // sqlite3_step, counting the step in ownWrites_ when it may have written;
  // called with mutex_ held.
  int step(sqlite3_stmt *stmt);
  // The first bytes of the database file as they are on disk now, read
  // through SQLite's own file handle; false when they cannot be read.
  static constexpr int kHeaderBytes = 28;
  bool readHeader(unsigned char (&header)[kHeaderBytes]);

  sqlite3 *handle_;
  std::recursive_mutex mutex_;
  std::vector<Idle> idle_;              ///< guarded by mutex_; most recently returned last
  std::uint64_t ownWrites_ = 0;         ///< guarded by mutex_
  sqlite3_stmt *dataVersion_ = nullptr; ///< guarded by mutex_; prepared on first use
  sqlite3_file *file_ = nullptr; ///< guarded by mutex_; the main file, asked for on first use
};

class Statement {
public:
  Statement(Statement &&other) noexcept;
  Statement &operator=(Statement &&other) noexcept;
  ~Statement(); ///< finalizes; never throws

  /// Parameters count from 1, as in SQL.
  [[nodiscard]] base::Status BindInt64(int index, std::int64_t value);
  /// A NaN is bound as NULL (SQLite's own rule for NaN reals).
  [[nodiscard]] base::Status BindDouble(int index, double value);
  [[nodiscard]] base::Status BindText(int index, std::string_view value);
  [[nodiscard]] base::Status BindNull(int index);

  /// Steps once: true when a row is ready, false when the statement is done.
  /// Column values are read from the current row before the next Step.
  [[nodiscard]] base::Result<bool> Step();
  /// Resets for a new execution and clears the bindings.
  void Reset();
  /// Steps to the end with the bound values and resets (keeping the bindings,
  /// which the next Bind* calls replace): for INSERT and the like. The
  /// statement is reset on failure too, so it can be used again.
  [[nodiscard]] base::Status Run();
  /// Steps through every row with the bound values, calling `row` for each,
  /// and then resets (keeping the bindings). The connection's lock is held
  /// for the whole loop, so no other thread's call comes between two rows:
  /// keep the callback short and never wait in it on another thread that
  /// uses this Database. A failing callback stops the loop and its error is
  /// returned; the statement is reset in every case.
  [[nodiscard]] base::Status ForEach(const std::function<base::Status(const Row &)> &row);

  [[nodiscard]] std::int64_t ColumnInt64(int index) const;
  [[nodiscard]] double ColumnDouble(int index) const;
  [[nodiscard]] std::string ColumnText(int index) const;
  /// True when the column of the current row holds SQL NULL.
  [[nodiscard]] bool ColumnIsNull(int index) const;

  /// Finalizes now, or gives a cached statement back to its Database (also
  /// done by the destructor).
  void Close();

private:
  Statement(std::shared_ptr<Database> db, sqlite3_stmt *stmt, std::string cacheKey)
      : db_(std::move(db)), stmt_(stmt), cacheKey_(std::move(cacheKey)) {}
  friend class Database;
  std::shared_ptr<Database> db_;
  sqlite3_stmt *stmt_ = nullptr;
  std::string cacheKey_; ///< the text it was cached under; empty when not cached
};

} // namespace sqlite
