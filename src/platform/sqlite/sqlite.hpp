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
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

class Statement;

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

private:
  explicit Database(sqlite3 *handle) : handle_(handle) {}
  friend class Statement;
  sqlite3 *handle_;
  std::recursive_mutex mutex_;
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

  [[nodiscard]] std::int64_t ColumnInt64(int index) const;
  [[nodiscard]] double ColumnDouble(int index) const;
  [[nodiscard]] std::string ColumnText(int index) const;
  /// True when the column of the current row holds SQL NULL.
  [[nodiscard]] bool ColumnIsNull(int index) const;

  /// Finalizes now (also done by the destructor).
  void Close();

private:
  Statement(std::shared_ptr<Database> db, sqlite3_stmt *stmt) : db_(std::move(db)), stmt_(stmt) {}
  friend class Database;
  std::shared_ptr<Database> db_;
  sqlite3_stmt *stmt_ = nullptr;
};

} // namespace sqlite
