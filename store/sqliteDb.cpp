#include "sqliteDb.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sqlite {

namespace {

// "<context>: <SQLite's message>[ (<OS reason>)]" for the last failure on `db`.
[[noreturn]] void raise(sqlite3* db, int rc, std::string_view context) {
  std::string message(context);
  message += ": ";
  int sysErr = 0;
  if (db) {
    message += sqlite3_errmsg(db);
    sysErr = sqlite3_system_errno(db);
    const int extended = sqlite3_extended_errcode(db);
    if ((extended & 0xff) == (rc & 0xff)) rc = extended;
  } else {
    message += sqlite3_errstr(rc);
  }
  // SQLite says "disk I/O error" or "database or disk is full"; the OS says which.
  const int primary = rc & 0xff;
  if (sysErr != 0 && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
                      primary == SQLITE_READONLY || primary == SQLITE_PERM)) {
    message += " (";
    message += std::strerror(sysErr);
    message += ")";
  } else {
    sysErr = 0;
  }
  throw Error(message, rc, sysErr);
}

// The process's umask, read without changing it (umask() would, for every thread).
mode_t processUmask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// 0 when `path` may be opened to read and write (or, with `create`, made: `made` says so),
// else the errno an open would give (EACCES, EROFS, EISDIR, ENOENT, ENOTDIR, ...). Asked of
// the file's and its folder's kind and modes, for the effective ids, without opening either.
int whyNotWritable(const std::string& path, bool create, bool& made) {
  made = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ? 0 : errno;
  }
  if (errno != ENOENT || !create) return errno;
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  made = true;
  return 0;
}

bool failed(int rc) { return rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE; }

const char* syncPragma(Sync s) {
  switch (s) {
    case Sync::Off: return "PRAGMA synchronous=OFF";
    case Sync::Normal: return "PRAGMA synchronous=NORMAL";
    case Sync::Full: break;
  }
  return "PRAGMA synchronous=FULL";
}

}  // namespace

void checkWritable(const std::string& path) {
  bool made = false;
  if (const int err = whyNotWritable(path, true, made); err != 0) {
    throw Error("cannot open " + path + ": " + std::strerror(err), SQLITE_CANTOPEN, err);
  }
}

// ---- Database ----

Database::Database(const std::string& path, const OpenOptions& options) : path_(path) {
  // Only through SQLite: another descriptor of the file, once closed, would drop every record
  // lock the process holds on it, this process's other connections' included. SQLite's own
  // message for a failed open names no cause, and it falls back to reading a file it may not
  // write: the OS's reason is found first, from the file and its folder alone.
  bool made = false;
  if (!options.readOnly && !path.empty()) {
    if (const int err = whyNotWritable(path, options.create, made); err != 0) {
      throw Error("cannot open " + path + ": " + std::strerror(err), SQLITE_CANTOPEN, err);
    }
  }
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (!options.readOnly && options.create) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Even a failed open may hand back a handle, which carries the message.
    try {
      raise(db_, rc, "cannot open " + path);
    } catch (...) {
      sqlite3_close(db_);
      db_ = nullptr;
      throw;
    }
  }
  try {
    if (!options.readOnly && sqlite3_db_readonly(db_, "main") == 1) {
      bool again = false;
      const int err = whyNotWritable(path, false, again);
      throw Error("cannot open " + path + ": " + std::strerror(err != 0 ? err : EACCES), SQLITE_CANTOPEN,
                  err != 0 ? err : EACCES);
    }
    // SQLite makes a new file 0644 less the umask; like any other file of the process it gets
    // 0666 less the umask, before its -wal and -shm files, which take the database's mode.
    if (made) (void)::chmod(path.c_str(), 0666 & ~processUmask());
    sqlite3_extended_result_codes(db_, 1);
    check(sqlite3_busy_timeout(db_, options.busyTimeoutMs), "busy timeout");
    // Only a database without pages takes a new page size, and only before WAL mode.
    if (options.pageSize > 0) exec("PRAGMA page_size=" + std::to_string(options.pageSize));
    if (options.wal) {
      Statement mode = prepare("PRAGMA journal_mode=WAL");
      const std::string got = mode.step() ? mode.text(0) : std::string();
      if (got != "wal") throw Error(path + ": WAL journal mode not available (got \"" + got + "\")", SQLITE_ERROR, 0);
    }
    exec(syncPragma(options.sync));
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Database::~Database() {
  // Statements still prepared keep the connection open until they finish
  // (sqlite3_close_v2); every Statement finalizes itself.
  if (db_) sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void Database::check(int rc, std::string_view context) const {
  if (failed(rc)) raise(db_, rc, context);
}

void Database::exec(std::string_view sql) {
  const std::string text(sql);
  check(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr), text);
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    raise(db_, rc, "prepare \"" + std::string(sql) + "\"");
  }
  return Statement(stmt, std::string(sql));
}

int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int64_t Database::changes() const { return sqlite3_changes64(db_); }
bool Database::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::checkpoint() {
  int logFrames = 0, checkpointed = 0;
  check(sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &checkpointed),
        "checkpoint");
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, std::string sql) : stmt_(stmt), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check(int rc, std::string_view context) const {
  if (failed(rc)) raise(sqlite3_db_handle(stmt_), rc, std::string(context) + " in \"" + sql_ + "\"");
}

Statement& Statement::bind(int index, int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value), "bind " + std::to_string(index));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value), "bind " + std::to_string(index));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
        "bind " + std::to_string(index));
  return *this;
}

Statement& Statement::bind(int index, const std::vector<uint8_t>& blob) {
  check(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT),
        "bind " + std::to_string(index));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_, index), "bind " + std::to_string(index));
  return *this;
}

Statement& Statement::clearBindings() {
  sqlite3_clear_bindings(stmt_);
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be reset before it can run again; the error stays on the handle.
  check(rc, "step");
  return false;
}

void Statement::reset() {
  // A reset reports the error of the last step again, which step() has already thrown.
  sqlite3_reset(stmt_);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }
bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::vector<uint8_t> Statement::blob(int column) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// ---- Transaction ----

namespace {
const char* beginSql(Transaction::Kind kind) {
  switch (kind) {
    case Transaction::Kind::Deferred: return "BEGIN DEFERRED";
    case Transaction::Kind::Exclusive: return "BEGIN EXCLUSIVE";
    case Transaction::Kind::Immediate: break;
  }
  return "BEGIN IMMEDIATE";
}
}  // namespace

Transaction::Transaction(Database& db, Kind kind) : db_(db) { db_.exec(beginSql(kind)); }

Transaction::~Transaction() {
  if (!active_) return;
  try {
    rollback();
  } catch (...) {
    // A destructor cannot report; SQLite has rolled back what it could not keep.
  }
}

void Transaction::commit() {
  try {
    db_.exec("COMMIT");
  } catch (...) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY) or SQLite may have
    // rolled it back already (SQLITE_FULL, I/O errors): active until it is gone.
    active_ = db_.inTransaction();
    throw;
  }
  active_ = false;
}

void Transaction::rollback() {
  active_ = false;
  if (db_.inTransaction()) db_.exec("ROLLBACK");
}

}  // namespace sqlite
