// Prometheus's view of acgate, served at http://HOST:PORT/metrics (pull): per meter the
// latest stored reading as gauges and its energy totals as counters, labelled `meter`, and
// the gateway's own figures. Values are set from the gateway's thread; the server's threads
// read them at a scrape.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gatewaySink.h"
#include "gateway/options.h"
#include "reading.h"

class Metrics : public Sink {
 public:
  // Serves at once. Throws std::runtime_error with the reason when the address cannot be used.
  explicit Metrics(const BrokerAddress& address);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void meterAdded(std::size_t meter, const MeterEntry& entry, const MeterStart& start) override;
  void meterChanged(std::size_t meter, const MeterEntry& entry, uint64_t committedSeq) override;
  void meterRemoved(std::size_t meter) override;
  void meterOnline(std::size_t meter, bool online) override;
  void start() override {}
  void committed(std::size_t meter, const GatewayReading& r, bool newest) override;
  void commitEnded() override {}
  void status(const GatewayStatus& s) override;
  int eventFd() const override { return -1; }
  void drain() override {}
  int64_t nextTickMs() const override { return INT64_MAX; }
  void tick() override {}
  bool settlesReadings() const override { return false; }
  void stop(int) override {}  // serves until destroyed

  // The PostgreSQL sink's state, read at each scrape (--pg); `state` must outlive this.
  void followPostgres(std::function<GatewayStatus::Forwarding()> state);

 private:
  // A stored reading of a meter (its powers as published); the meter's series start with its
  // first.
  void reading(const std::string& meter, const GatewayReading& r);
  void online(const std::string& meter, bool online);
  // The meter's series are gone.
  void remove(const std::string& meter);

  struct Followed {
    std::string id;
    PowerSign sign = PowerSign::Meter;
  };
  std::vector<Followed> meters_;  // by the loop's number
  struct Impl;
  std::unique_ptr<Impl> d;
};
