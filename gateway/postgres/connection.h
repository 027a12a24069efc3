// One connection to the PostgreSQL server (libpq), used non-blocking so that every wait also
// watches the sink's stop.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "postgres/sink.h"

class PgConnection {
 public:
  // The longest wait for an answer.
  static constexpr int answerTimeoutMs = 30000;

  // What every wait watches besides the socket: `fd` readable once `stopping`, after which
  // `byMs` (monotonic ms) ends the wait.
  struct Stop {
    int fd = -1;
    const std::atomic<bool>* stopping = nullptr;
    const std::atomic<int64_t>* byMs = nullptr;
  };

  PgConnection(const PgSettings& settings, Stop stop) : settings_(settings), stop_(stop) {}
  ~PgConnection() { close(); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  bool isOpen() const { return conn_ != nullptr; }
  void close();
  // Connects with the settings' conninfo and password, within its connect_timeout.
  bool connect(std::string& error);
  // Sends `sql` (one or more statements) and reads its results: true when every statement
  // succeeded. `rows` sees each result with rows.
  bool query(const std::string& sql, std::string& error, const std::function<void(PGresult*)>& rows = {});
  // `sql` ends in a COPY ... FROM STDIN, which is given `copy` (COPY text).
  bool copyIn(const std::string& sql, const std::string& copy, std::string& error);
  // The last failure was a unique violation (SQLSTATE 23505): its message; else empty.
  const std::string& uniqueViolation() const { return uniqueViolation_; }
  void clearUniqueViolation() { uniqueViolation_.clear(); }
  // `text` as an SQL literal, quoted and escaped for this connection.
  std::string literal(const std::string& text);

 private:
  // Waits for the socket; false on a timeout or when stopping has run out of time.
  bool wait(bool forWrite, int64_t deadlineMs, std::string& error);
  bool flush(std::string& error);
  // Reads the results of what was sent: true when every statement succeeded, or when a COPY
  // waits for its rows (then `copyIn`). `rows` sees each result with rows.
  bool results(std::string& error, const std::function<void(PGresult*)>& rows = {}, bool* copyIn = nullptr);

  const PgSettings& settings_;
  Stop stop_;
  PGconn* conn_ = nullptr;
  std::string uniqueViolation_;
};
