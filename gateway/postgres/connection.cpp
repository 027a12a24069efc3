#include "postgres/connection.h"

#include <poll.h>

#include <algorithm>

#include "clocks.h"
#include "postgres/conninfo.h"

void PgConnection::close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

bool PgConnection::wait(bool forWrite, int64_t deadlineMs, std::string& error) {
  for (;;) {
    const bool stopping = stop_.stopping->load();
    const int64_t until = std::min(deadlineMs, stop_.byMs->load());
    const int64_t left = until - monotonicMs();
    if (left <= 0) {
      error = until == deadlineMs ? "no answer within " + std::to_string(answerTimeoutMs / 1000) + " s"
                                  : "stopped before the server answered";
      return false;
    }
    pollfd fds[2] = {{PQsocket(conn_), static_cast<short>(forWrite ? POLLOUT | POLLIN : POLLIN), 0},
                     {stop_.fd, POLLIN, 0}};
    const int n = ::poll(fds, stopping ? 1 : 2, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

bool PgConnection::connect(std::string& error) {
  const std::string& password = settings_.password ? *settings_.password : std::string();
  const char* keywords[] = {"dbname", "fallback_application_name", settings_.password ? "password" : nullptr,
                            nullptr};
  const char* values[] = {settings_.conninfo.c_str(), "acgate", password.c_str(), nullptr};
  conn_ = PQconnectStartParams(keywords, values, 1);
  if (conn_ == nullptr) {
    error = "out of memory";
    return false;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    error = oneLine(PQerrorMessage(conn_));
    return false;
  }
  const int timeoutS = connectTimeoutOf(conn_);
  const int64_t deadline = monotonicMs() + timeoutS * 1000;
  for (;;) {
    const PostgresPollingStatusType st = PQconnectPoll(conn_);
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      error = oneLine(PQerrorMessage(conn_));
      return false;
    }
    if (!wait(st == PGRES_POLLING_WRITING, deadline, error)) {
      if (monotonicMs() >= deadline) error = "no answer within " + std::to_string(timeoutS) + " s (connect_timeout)";
      return false;
    }
  }
  PQsetnonblocking(conn_, 1);
  return true;
}

bool PgConnection::flush(std::string& error) {
  for (;;) {
    const int f = PQflush(conn_);
    if (f == 0) return true;
    if (f < 0) {
      error = oneLine(PQerrorMessage(conn_));
      return false;
    }
    if (!wait(true, monotonicMs() + answerTimeoutMs, error)) return false;
    if (!PQconsumeInput(conn_)) {
      error = oneLine(PQerrorMessage(conn_));
      return false;
    }
  }
}

bool PgConnection::results(std::string& error, const std::function<void(PGresult*)>& rows, bool* copyIn) {
  std::string failure;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!wait(false, monotonicMs() + answerTimeoutMs, error)) return false;
      if (!PQconsumeInput(conn_)) {
        error = oneLine(PQerrorMessage(conn_));
        return false;
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COPY_IN && copyIn) {
      PQclear(r);
      *copyIn = true;
      return true;
    }
    if (st == PGRES_TUPLES_OK && rows) rows(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && failure.empty()) {
      failure = oneLine(PQresultErrorMessage(r));
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      if (state && std::string_view(state) == "23505") uniqueViolation_ = failure;
    }
    PQclear(r);
  }
  if (PQstatus(conn_) == CONNECTION_BAD && failure.empty()) failure = oneLine(PQerrorMessage(conn_));
  if (!failure.empty()) {
    error = failure;
    return false;
  }
  return true;
}

bool PgConnection::query(const std::string& sql, std::string& error, const std::function<void(PGresult*)>& rows) {
  if (!PQsendQuery(conn_, sql.c_str())) {
    error = oneLine(PQerrorMessage(conn_));
    return false;
  }
  return flush(error) && results(error, rows);
}

bool PgConnection::copyIn(const std::string& sql, const std::string& copy, std::string& error) {
  bool copying = false;
  if (!PQsendQuery(conn_, sql.c_str()) || !flush(error) || !results(error, {}, &copying)) {
    if (error.empty()) error = oneLine(PQerrorMessage(conn_));
    return false;
  }
  if (!copying) {
    error = "the server did not take the rows";
    return false;
  }
  std::size_t at = 0;
  while (at < copy.size()) {
    const std::size_t piece = std::min<std::size_t>(copy.size() - at, 1 << 20);
    const int r = PQputCopyData(conn_, copy.data() + at, static_cast<int>(piece));
    if (r < 0) {
      error = oneLine(PQerrorMessage(conn_));
      return false;
    }
    if (r == 0) {
      if (!wait(true, monotonicMs() + answerTimeoutMs, error)) return false;
      continue;
    }
    at += piece;
  }
  if (PQputCopyEnd(conn_, nullptr) < 0 || !flush(error) || !results(error)) {
    if (error.empty()) error = oneLine(PQerrorMessage(conn_));
    return false;
  }
  return true;
}

std::string PgConnection::literal(const std::string& text) {
  char* escaped = PQescapeLiteral(conn_, text.data(), text.size());
  if (escaped == nullptr) return "NULL";
  std::string out = escaped;
  PQfreemem(escaped);
  return out;
}
