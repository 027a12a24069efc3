// A small C++ layer over SQLite's C interface: a database handle, prepared statements and
// transactions with RAII, and errors that carry SQLite's own message. Plain C++, no Qt.
//
// One connection belongs to one thread at a time (opened with SQLITE_OPEN_NOMUTEX).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// A failed SQLite call. what() is "<context>: <SQLite's message>", followed by the
// operating system's reason when SQLite saw one (e.g. "(No space left on device)").
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, int code, int systemErrno)
      : std::runtime_error(message), code_(code), systemErrno_(systemErrno) {}
  int code() const { return code_; }              // extended result code (SQLITE_IOERR_WRITE, ...)
  int primaryCode() const { return code_ & 0xff; }  // SQLITE_FULL, SQLITE_BUSY, ...
  int systemErrno() const { return systemErrno_; }  // 0 when the failure was not the OS's

 private:
  int code_;
  int systemErrno_;
};

// How a commit reaches the disk (PRAGMA synchronous).
enum class Sync { Off, Normal, Full };

struct OpenOptions {
  bool readOnly = false;
  bool create = true;       // create the file when it does not exist (ignored when readOnly)
  bool wal = true;          // journal_mode=WAL; the open fails if WAL cannot be had
  Sync sync = Sync::Full;   // Full: every commit is on disk when commit() returns
  int busyTimeoutMs = 5000; // how long a statement waits for another connection's lock
  int pageSize = 0;         // bytes, for a new database (0: SQLite's default); smaller pages
                            // mean fewer bytes written per small commit
};

class Statement;

// Throws an Error "cannot open <path>: <the OS's reason>" (EACCES, EROFS, EISDIR, ENOENT, ...)
// unless the process may open `path` to read and write, or make it in its folder. Asked of
// the file's and the folder's kind and modes, without opening either (see Database).
void checkWritable(const std::string& path);

class Database {
 public:
  // An empty path opens a private temporary database (wal must be false): SQLite makes its
  // file in the system's temporary folder and unlinks it at once, so that it goes with the
  // connection, even when the process dies.
  explicit Database(const std::string& path, const OpenOptions& options = {});
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements that take no parameters and whose rows are not needed.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);

  int64_t lastInsertRowId() const;
  int64_t changes() const;  // rows changed by the last INSERT, UPDATE or DELETE
  bool inTransaction() const;

  // Copies the WAL back into the database file (PRAGMA wal_checkpoint(TRUNCATE)).
  void checkpoint();

  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }

  // Throws an Error for `rc` unless it is SQLITE_OK, SQLITE_ROW or SQLITE_DONE.
  void check(int rc, std::string_view context) const;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

// A prepared statement. Parameters are numbered from 1, result columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::vector<uint8_t>& blob);
  Statement& bind(int index, std::nullptr_t);
  Statement& clearBindings();

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  Statement& bindAll(Args&&... args) {
    int index = 0;
    (bind(++index, std::forward<Args>(args)), ...);
    return *this;
  }

  // Advances to the next row: true while there is one, false when done.
  bool step();
  // Back to before the first row; the bindings stay.
  void reset();
  // reset, bindAll, then steps through to the end (for statements without rows).
  template <class... Args>
  void run(Args&&... args) {
    reset();
    bindAll(std::forward<Args>(args)...);
    while (step()) {
    }
    reset();
  }

  int columnCount() const;
  bool isNull(int column) const;
  int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::vector<uint8_t> blob(int column) const;

  const std::string& sql() const { return sql_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, std::string sql);
  void check(int rc, std::string_view context) const;

  sqlite3_stmt* stmt_;
  std::string sql_;
};

// BEGIN on construction, ROLLBACK on destruction unless commit() ran.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate, Exclusive };
  explicit Transaction(Database& db, Kind kind = Kind::Immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback();
  bool active() const { return active_; }

 private:
  Database& db_;
  bool active_ = true;
};

}  // namespace sqlite
