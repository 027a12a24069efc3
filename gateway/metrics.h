// Prometheus's view of acgate, served at http://HOST:PORT/metrics (pull): per meter the
// latest stored reading as gauges and its energy totals as counters, labelled `meter`, and
// the gateway's own figures. Values are set from the gateway's thread; the server's threads
// read them at a scrape.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "options.h"
#include "reading.h"

class Metrics {
 public:
  // Serves at once. Throws std::runtime_error with the reason when the address cannot be used.
  explicit Metrics(const BrokerAddress& address);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A stored reading of a meter (its powers as published); the meter's series start with its
  // first.
  void reading(const std::string& meter, const GatewayReading& r);
  void online(const std::string& meter, bool online);
  // The meter's series are gone.
  void remove(const std::string& meter);
  void gateway(uint64_t backlog, uint64_t rejectedFrames, bool brokerConnected);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
