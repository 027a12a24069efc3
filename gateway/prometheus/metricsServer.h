// The HTTP side of /metrics: one event thread (Boost.Beast on Asio) that answers GET
// /metrics with the text that `render` returns. A connection costs a descriptor and a few KB,
// never a thread, so clients that send nothing, or a byte a second, hold up nobody:
// each connection must have sent its whole request within requestMs of its accept and taken
// the response within writeMs, or it is closed; at most maxConnections are open, and one
// more closes the oldest that has not yet sent a whole request (one being answered is kept).
// Every response closes its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace prometheus {
class Counter;
}

class MetricsServer {
 public:
  struct Limits {
    int requestMs = 2000;
    int writeMs = 10000;
    std::size_t maxConnections = 256;
  };
  // Where the server counts what it did (each may be null); incremented on its thread.
  struct Counters {
    prometheus::Counter* scrapes = nullptr;           // responses to GET /metrics begun
    prometheus::Counter* timedOut = nullptr;          // closed for a request or response too slow
    prometheus::Counter* overLimit = nullptr;         // closed to make room for a newer connection
  };
  using Render = std::function<std::string()>;

  // Listens on HOST:PORT (port 0: one the system picks) and serves at once. Throws
  // std::runtime_error with the reason when the address cannot be used.
  MetricsServer(const std::string& host, uint16_t port, Render render, Limits limits, Counters counters);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  uint16_t port() const;
  // Connections open now (read on any thread).
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
