// The SQLite layer: one connection opened in serialized mode, guarded by our
// own mutex as well, so that a statement's step and the reading of its error
// message (which SQLite keeps per connection) happen under one lock and no
// other thread's call can slip between them.
//
// Cached statements: compiling the dashboard's window query costs more than
// running it, so PrepareCached keeps closed statements on a short idle list
// of the connection instead of finalizing them. Each is reset before it goes
// there: a statement left mid-iteration would otherwise keep the file's
// shared lock and shut out every writer, ours and other processes'.
//
// Versions: commits of other connections show in the file's change counter
// (or, in WAL mode, in SQLite's data_version, which tells a connection about
// the commits of all others but never about its own), and this layer counts
// its own writes. The count moves after the step that wrote, under the lock
// that readers of the version take too, so a version read after a write
// returned always differs from one read before it.
#include "platform/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <iterator>
#include <utility>

namespace sqlite {

namespace {

base::Error ErrorOf(sqlite3 *handle, std::string_view context) {
  std::string message(context);
  if (!message.empty())
    message += ": ";
  message += handle != nullptr ? sqlite3_errmsg(handle) : "out of memory";
  return base::Error(std::move(message));
}

base::Error Closed() {
  return base::Error("sqlite: statement is closed");
}

} // namespace

base::Result<std::shared_ptr<Database>> Database::Open(const std::string &path) {
  sqlite3 *handle = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error error = ErrorOf(handle, "");
    sqlite3_close_v2(handle); // a handle comes back even on failure
    return base::Fail(std::move(error));
  }
  return std::shared_ptr<Database>(new Database(handle));
}

Database::~Database() {
  // Statements keep their Database alive, so only idle ones are left here.
  for (const Idle &idle : idle_)
    sqlite3_finalize(idle.stmt);
  sqlite3_finalize(dataVersion_);
  sqlite3_close_v2(handle_);
}

int Database::step(sqlite3_stmt *stmt) {
  // A statement inside a transaction, or one that opens or ends it, counts
  // even when it only reads: what it sees or undoes is this connection's own
  // uncommitted work.
  const bool mayWrite = !sqlite3_stmt_readonly(stmt) || sqlite3_get_autocommit(handle_) == 0;
  const int rc = sqlite3_step(stmt);
  if (mayWrite || sqlite3_get_autocommit(handle_) == 0)
    ++ownWrites_;
  return rc;
}

base::Status Database::Exec(std::string_view sql) {
  std::lock_guard lock(mutex_);
  const std::string text(sql); // sqlite3_exec wants a terminated string
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr);
  ++ownWrites_; // any text may write
  if (rc != SQLITE_OK)
    return base::Fail(ErrorOf(handle_, ""));
  return {};
}

bool Database::readHeader(unsigned char (&header)[kHeaderBytes]) {
  // The main file's handle lives as long as the connection: asked for once.
  if (file_ == nullptr &&
      sqlite3_file_control(handle_, "main", SQLITE_FCNTL_FILE_POINTER, &file_) != SQLITE_OK)
    file_ = nullptr;
  if (file_ == nullptr || file_->pMethods == nullptr)
    return false;
  return file_->pMethods->xRead(file_, header, kHeaderBytes, 0) == SQLITE_OK;
}

base::Result<Version> Database::CurrentVersion() {
  std::lock_guard lock(mutex_);
  Version version;
  version.ownWrites = ownWrites_;

  // In rollback-journal mode (SQLite's default, and ours) every commit, of any
  // connection, raises the change counter in the file's header (offset 24)
  // before its lock is released: one read of the header, without a lock,
  // sees every commit that has completed. The header says which mode the
  // file is in (bytes 18 and 19: 1 for rollback journal, 2 for WAL).
  unsigned char header[kHeaderBytes];
  static constexpr char kMagic[] = "SQLite format 3";
  if (readHeader(header) && std::memcmp(header, kMagic, sizeof kMagic) == 0 && header[18] == 1 &&
      header[19] == 1) {
    version.fileChanges = static_cast<std::int64_t>(
        (std::uint32_t{header[24]} << 24) | (std::uint32_t{header[25]} << 16) |
        (std::uint32_t{header[26]} << 8) | std::uint32_t{header[27]});
    return version;
  }

  // WAL mode (or no header yet): the counter is not kept, so ask SQLite, in a
  // short read transaction.
  if (dataVersion_ == nullptr) {
    constexpr std::string_view kPragma = "PRAGMA data_version";
    if (sqlite3_prepare_v3(handle_, kPragma.data(), static_cast<int>(kPragma.size()),
                           SQLITE_PREPARE_PERSISTENT, &dataVersion_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(dataVersion_);
      dataVersion_ = nullptr;
      return base::Fail(ErrorOf(handle_, ""));
    }
  }
  const int rc = sqlite3_step(dataVersion_);
  base::Result<Version> result;
  if (rc == SQLITE_ROW) {
    version.dataVersion = static_cast<std::int64_t>(sqlite3_column_int64(dataVersion_, 0));
    result = version;
  } else {
    result = base::Fail(ErrorOf(handle_, ""));
  }
  sqlite3_reset(dataVersion_);
  return result;
}

base::Result<Statement> Database::Prepare(std::string_view sql) {
  std::lock_guard lock(mutex_);
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(ErrorOf(handle_, ""));
  }
  if (stmt == nullptr) // only white space or comments
    return base::Fail("sqlite: empty statement");
  return Statement(shared_from_this(), stmt, {});
}

base::Result<Statement> Database::PrepareCached(std::string_view sql) {
  std::lock_guard lock(mutex_);
  // From the back: the most recently returned one is the likeliest match.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->sql == sql) {
      Idle found = std::move(*it);
      idle_.erase(std::next(it).base());
      return Statement(shared_from_this(), found.stmt, std::move(found.sql));
    }
  }
  auto st = Prepare(sql);
  if (!st)
    return st;
  st->cacheKey_ = std::string(sql);
  return st;
}

std::size_t Database::IdleStatements() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Statement::Statement(Statement &&other) noexcept
    : db_(std::move(other.db_)), stmt_(std::exchange(other.stmt_, nullptr)),
      cacheKey_(std::move(other.cacheKey_)) {
  other.cacheKey_.clear();
}

Statement &Statement::operator=(Statement &&other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::move(other.db_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cacheKey_ = std::move(other.cacheKey_);
    other.cacheKey_.clear();
  }
  return *this;
}

Statement::~Statement() {
  Close();
}

void Statement::Close() {
  if (stmt_ == nullptr)
    return;
  std::lock_guard lock(db_->mutex_);
  sqlite3_stmt *stmt = std::exchange(stmt_, nullptr);
  if (cacheKey_.empty() || db_->idle_.size() >= Database::kMaxIdleStatements) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  try {
    db_->idle_.push_back(Database::Idle{std::move(cacheKey_), stmt});
  } catch (...) { // out of memory: Close never throws, the statement just goes
    sqlite3_finalize(stmt);
  }
  cacheKey_.clear();
}

base::Status Statement::BindInt64(int index, std::int64_t value) {
  if (stmt_ == nullptr)
    return base::Fail(Closed());
  std::lock_guard lock(db_->mutex_);
  if (sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)) != SQLITE_OK)
    return base::Fail(ErrorOf(db_->handle_, ""));
  return {};
}

base::Status Statement::BindDouble(int index, double value) {
  if (stmt_ == nullptr)
    return base::Fail(Closed());
  std::lock_guard lock(db_->mutex_);
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK)
    return base::Fail(ErrorOf(db_->handle_, ""));
  return {};
}

base::Status Statement::BindText(int index, std::string_view value) {
  if (stmt_ == nullptr)
    return base::Fail(Closed());
  std::lock_guard lock(db_->mutex_);
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    return base::Fail(ErrorOf(db_->handle_, ""));
  return {};
}

base::Status Statement::BindNull(int index) {
  if (stmt_ == nullptr)
    return base::Fail(Closed());
  std::lock_guard lock(db_->mutex_);
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
    return base::Fail(ErrorOf(db_->handle_, ""));
  return {};
}

base::Result<bool> Statement::Step() {
  if (stmt_ == nullptr)
    return base::Fail(Closed());
  std::lock_guard lock(db_->mutex_);
  switch (db_->step(stmt_)) {
  case SQLITE_ROW:
    return true;
  case SQLITE_DONE:
    return false;
  default:
    return base::Fail(ErrorOf(db_->handle_, ""));
  }
}

void Statement::Reset() {
  if (stmt_ == nullptr)
    return;
  std::lock_guard lock(db_->mutex_);
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

base::Status Statement::Run() {
  if (stmt_ == nullptr)
    return base::Fail(Closed());
  std::lock_guard lock(db_->mutex_);
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW)
    rc = db_->step(stmt_);
  base::Status result;
  if (rc != SQLITE_DONE)
    result = base::Fail(ErrorOf(db_->handle_, ""));
  sqlite3_reset(stmt_);
  return result;
}

base::Status Statement::ForEach(const std::function<base::Status(const Row &)> &row) {
  if (stmt_ == nullptr)
    return base::Fail(Closed());
  std::lock_guard lock(db_->mutex_);
  // Reset even when the callback throws, so the file's read lock goes.
  struct ResetOnExit {
    sqlite3_stmt *stmt;
    ~ResetOnExit() { sqlite3_reset(stmt); }
  } resetOnExit{stmt_};
  base::Status result;
  for (;;) {
    const int rc = db_->step(stmt_);
    if (rc == SQLITE_DONE)
      break;
    if (rc != SQLITE_ROW) {
      result = base::Fail(ErrorOf(db_->handle_, ""));
      break;
    }
    if (result = row(Row(stmt_)); !result)
      break;
  }
  return result;
}

std::int64_t Row::Int64(int index) const {
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

double Row::Double(int index) const {
  return sqlite3_column_double(stmt_, index);
}

std::string Row::Text(int index) const {
  const unsigned char *text = sqlite3_column_text(stmt_, index);
  if (text == nullptr)
    return {};
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size));
}

bool Row::IsNull(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::ColumnInt64(int index) const {
  if (stmt_ == nullptr)
    return 0;
  std::lock_guard lock(db_->mutex_);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

double Statement::ColumnDouble(int index) const {
  if (stmt_ == nullptr)
    return 0;
  std::lock_guard lock(db_->mutex_);
  return sqlite3_column_double(stmt_, index);
}

std::string Statement::ColumnText(int index) const {
  if (stmt_ == nullptr)
    return {};
  std::lock_guard lock(db_->mutex_);
  const unsigned char *text = sqlite3_column_text(stmt_, index);
  if (text == nullptr)
    return {};
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size));
}

bool Statement::ColumnIsNull(int index) const {
  if (stmt_ == nullptr)
    return true;
  std::lock_guard lock(db_->mutex_);
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

} // namespace sqlite
