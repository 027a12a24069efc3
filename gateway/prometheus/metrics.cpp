#include "prometheus/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

#include "intervalSummary.h"
#include "prometheus/metricsServer.h"

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

struct Named {
  const char* name;
  const char* help;
};

// In the order of the values of a reading (V, I, f, P, Q, S, PF), then the power factor's
// name of before `_ratio`, kept beside it for a release.
constexpr std::array<Named, 8> gaugeNames{{
    {"acmeter_voltage_volts", "RMS voltage of the latest reading"},
    {"acmeter_current_amperes", "RMS current of the latest reading"},
    {"acmeter_frequency_hertz", "Mains frequency of the latest reading"},
    {"acmeter_power_watts", "Active power of the latest reading, with the meter's configured sign"},
    {"acmeter_reactive_power_vars", "Reactive power of the latest reading, with the meter's configured sign"},
    {"acmeter_apparent_power_voltamperes", "Apparent power of the latest reading"},
    {"acmeter_power_factor_ratio", "Power factor of the latest reading"},
    {"acmeter_power_factor", "Power factor of the latest reading (deprecated: acmeter_power_factor_ratio)"},
}};

// Import, export, lagging, leading in base units (J, var s), then the same in kWh and kvarh
// under their names of before, kept beside them for a release.
constexpr std::array<Named, 8> counterNames{{
    {"acmeter_energy_import_joules_total", "Active energy imported (drawn by the load)"},
    {"acmeter_energy_export_joules_total", "Active energy exported"},
    {"acmeter_reactive_energy_lagging_var_seconds_total", "Reactive energy, inductive"},
    {"acmeter_reactive_energy_leading_var_seconds_total", "Reactive energy, capacitive"},
    {"acmeter_energy_import_kwh_total", "Active energy imported (deprecated: acmeter_energy_import_joules_total)"},
    {"acmeter_energy_export_kwh_total", "Active energy exported (deprecated: acmeter_energy_export_joules_total)"},
    {"acmeter_reactive_energy_lagging_kvarh_total",
     "Reactive energy, inductive (deprecated: acmeter_reactive_energy_lagging_var_seconds_total)"},
    {"acmeter_reactive_energy_leading_kvarh_total",
     "Reactive energy, capacitive (deprecated: acmeter_reactive_energy_leading_var_seconds_total)"},
}};
// 1 kWh = 3.6 MJ; 1 kvarh = 3.6 Mvar s.
constexpr double secondsPerHourKilo = 3.6e6;

}  // namespace

struct Metrics::Impl {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::unique_ptr<MetricsServer> server;
  std::array<Family<Gauge>*, 8> gauges{};
  std::array<Family<Counter>*, 8> counters{};
  Family<Gauge>* seq = nullptr;
  Family<Gauge>* up = nullptr;
  Gauge* backlog = nullptr;
  Gauge* broker = nullptr;
  Gauge* databaseOk = nullptr;
  Gauge* held = nullptr;
  Counter* readings = nullptr;
  Counter* rejected = nullptr;

  struct Series {
    std::array<Gauge*, 8> gauges{};
    std::array<Counter*, 8> counters{};
    Gauge* seq = nullptr;
    Gauge* up = nullptr;
  };
  std::map<std::string, Series> meters;
  Family<Counter>* meterRejected = nullptr;
  Family<Counter>* meterNoise = nullptr;
  Family<Gauge>* calibration = nullptr;
  struct Line {
    Counter* rejected = nullptr;
    Counter* noise = nullptr;
    Gauge* calibration = nullptr;  // from the first status in which the meter told its constants
  };
  std::map<std::string, Line> lines;  // a meter's line, from its first status on

  Series& series(const std::string& meter) {
    auto it = meters.find(meter);
    if (it != meters.end()) return it->second;
    Series s;
    const prometheus::Labels labels{{"meter", meter}};
    for (std::size_t i = 0; i < gauges.size(); ++i) s.gauges[i] = &gauges[i]->Add(labels);
    for (std::size_t i = 0; i < counters.size(); ++i) s.counters[i] = &counters[i]->Add(labels);
    s.seq = &seq->Add(labels);
    s.up = &up->Add(labels);
    return meters.emplace(meter, s).first->second;
  }

  mutable std::mutex following;  // postgres and its gauges: set while the server may scrape
  std::function<GatewayStatus::Forwarding()> postgres;
  Gauge* pgConnected = nullptr;
  Gauge* pgBacklog = nullptr;
  Gauge* pgSince = nullptr;

  // On the server's thread, at each scrape.
  std::string render() const {
    std::lock_guard lock(following);
    if (postgres) {
      const GatewayStatus::Forwarding f = postgres();
      pgConnected->Set(f.connected ? 1 : 0);
      pgBacklog->Set(static_cast<double>(f.backlog));
      pgSince->Set(static_cast<double>(f.secondsSinceCommit));
    }
    return prometheus::TextSerializer().Serialize(registry->Collect());
  }
};

Metrics::Metrics(const BrokerAddress& address) : d(std::make_unique<Impl>()) {
  auto& r = *d->registry;
  for (std::size_t i = 0; i < gaugeNames.size(); ++i)
    d->gauges[i] = &prometheus::BuildGauge().Name(gaugeNames[i].name).Help(gaugeNames[i].help).Register(r);
  for (std::size_t i = 0; i < counterNames.size(); ++i)
    d->counters[i] = &prometheus::BuildCounter().Name(counterNames[i].name).Help(counterNames[i].help).Register(r);
  d->seq = &prometheus::BuildGauge().Name("acmeter_last_seq").Help("seq of the latest stored reading").Register(r);
  d->up = &prometheus::BuildGauge().Name("acmeter_meter_online").Help("1 while frames come from the meter").Register(r);
  d->backlog = &prometheus::BuildGauge()
                    .Name("acmeter_gateway_backlog_readings")
                    .Help("Readings stored and not yet acknowledged by the broker")
                    .Register(r)
                    .Add({});
  d->broker = &prometheus::BuildGauge()
                   .Name("acmeter_gateway_broker_connected")
                   .Help("1 while the broker's state client is connected")
                   .Register(r)
                   .Add({});
  d->databaseOk = &prometheus::BuildGauge()
                       .Name("acmeter_gateway_database_ok")
                       .Help("1 while the database takes every write; 0 while it fails (the status topic says why)")
                       .Register(r)
                       .Add({});
  d->databaseOk->Set(1);
  d->held = &prometheus::BuildGauge()
                 .Name("acmeter_gateway_readings_held")
                 .Help("Readings waiting in memory for the database")
                 .Register(r)
                 .Add({});
  prometheus::BuildGauge()
      .Name("acmeter_build_info")
      .Help("acgate's version; always 1")
      .Register(r)
      .Add({{"version", AC_VERSION}})
      .Set(1);
  d->meterRejected = &prometheus::BuildCounter()
                          .Name("acmeter_rejected_frames_total")
                          .Help("Frames of the meter's line refused by the frame check since the start")
                          .Register(r);
  d->meterNoise = &prometheus::BuildCounter()
                       .Name("acmeter_noise_bytes_total")
                       .Help("Bytes of the meter's line that were part of no accepted frame since the start")
                       .Register(r);
  d->calibration = &prometheus::BuildGauge()
                        .Name("acmeter_calibration_record")
                        .Help("Counter of the calibration record the meter said it uses; 0 for its built-in constants")
                        .Register(r);
  d->readings = &prometheus::BuildCounter()
                     .Name("acmeter_gateway_readings_total")
                     .Help("Readings stored since the start")
                     .Register(r)
                     .Add({});
  d->rejected = &prometheus::BuildCounter()
                     .Name("acmeter_gateway_rejected_frames_total")
                     .Help("Frames refused since the start")
                     .Register(r)
                     .Add({});
  // The server's own figures, under the project's prefix.
  MetricsServer::Counters served;
  served.scrapes = &prometheus::BuildCounter()
                        .Name("acmeter_metrics_scrapes_total")
                        .Help("Requests for /metrics answered since the start")
                        .Register(r)
                        .Add({});
  auto& dropped = prometheus::BuildCounter()
                      .Name("acmeter_metrics_dropped_connections_total")
                      .Help("Connections to /metrics closed unanswered: too slow (timeout) or to make room for newer ones (limit)")
                      .Register(r);
  served.timedOut = &dropped.Add({{"reason", "timeout"}});
  served.overLimit = &dropped.Add({{"reason", "limit"}});
  try {
    d->server = std::make_unique<MetricsServer>(
        address.host, address.port, [impl = d.get()] { return impl->render(); }, MetricsServer::Limits{}, served);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot serve metrics on " + address.text() + ": " + e.what());
  }
}

Metrics::~Metrics() = default;

void Metrics::followPostgres(std::function<GatewayStatus::Forwarding()> state) {
  std::lock_guard lock(d->following);
  auto& r = *d->registry;
  d->pgConnected = &prometheus::BuildGauge()
                        .Name("acmeter_postgres_connected")
                        .Help("1 while the PostgreSQL sink is connected and its last statement succeeded")
                        .Register(r)
                        .Add({});
  d->pgBacklog = &prometheus::BuildGauge()
                      .Name("acmeter_postgres_backlog_readings")
                      .Help("Readings committed locally that the PostgreSQL server does not hold yet")
                      .Register(r)
                      .Add({});
  d->pgSince = &prometheus::BuildGauge()
                    .Name("acmeter_postgres_seconds_since_commit")
                    .Help("Seconds since the PostgreSQL server last committed readings of this gateway (since the start before the first)")
                    .Register(r)
                    .Add({});
  d->postgres = std::move(state);
}

void Metrics::reading(const std::string& meter, const GatewayReading& r) {
  Impl::Series& s = d->series(meter);
  const double values[8] = {r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf, r.pf};
  for (std::size_t i = 0; i < 8; ++i) s.gauges[i]->Set(values[i]);
  const double hours[4] = {r.energy.importKWh, r.energy.exportKWh, r.energy.laggingKvarh, r.energy.leadingKvarh};
  double totals[8];
  for (std::size_t i = 0; i < 4; ++i) {
    totals[i] = hours[i] * secondsPerHourKilo;
    totals[4 + i] = hours[i];
  }
  for (std::size_t i = 0; i < 8; ++i) {
    const double grown = totals[i] - s.counters[i]->Value();
    if (grown > 0) s.counters[i]->Increment(grown);
  }
  s.seq->Set(static_cast<double>(r.seq));
  d->readings->Increment();
}

void Metrics::online(const std::string& meter, bool online) { d->series(meter).up->Set(online ? 1 : 0); }

void Metrics::remove(const std::string& meter) {
  if (auto line = d->lines.find(meter); line != d->lines.end()) {
    d->meterRejected->Remove(line->second.rejected);
    d->meterNoise->Remove(line->second.noise);
    if (line->second.calibration != nullptr) d->calibration->Remove(line->second.calibration);
    d->lines.erase(line);
  }
  auto it = d->meters.find(meter);
  if (it == d->meters.end()) return;
  for (std::size_t i = 0; i < d->gauges.size(); ++i) d->gauges[i]->Remove(it->second.gauges[i]);
  for (std::size_t i = 0; i < d->counters.size(); ++i) d->counters[i]->Remove(it->second.counters[i]);
  d->seq->Remove(it->second.seq);
  d->up->Remove(it->second.up);
  d->meters.erase(it);
}

void Metrics::meterAdded(std::size_t meter, const MeterEntry& entry, const MeterStart&) {
  if (meters_.size() <= meter) meters_.resize(meter + 1);
  meters_[meter] = {entry.id, entry.powerSign};
}

void Metrics::meterChanged(std::size_t meter, const MeterEntry& entry, uint64_t) { meters_.at(meter).sign = entry.powerSign; }

void Metrics::meterRemoved(std::size_t meter) { remove(meters_.at(meter).id); }

void Metrics::meterOnline(std::size_t meter, bool up) { online(meters_.at(meter).id, up); }

void Metrics::committed(std::size_t meter, const GatewayReading& r, bool) {
  const Followed& m = meters_.at(meter);
  StateValues v = single(r);
  applyPowerSign(v, m.sign);
  reading(m.id, v.values);
}

void Metrics::status(const GatewayStatus& s) {
  d->backlog->Set(static_cast<double>(s.backlog));
  d->broker->Set(s.brokerConnected ? 1 : 0);
  d->databaseOk->Set(s.databaseProblem.empty() ? 1 : 0);
  d->held->Set(static_cast<double>(s.readingsHeld));
  const double grown = static_cast<double>(s.rejectedFrames) - d->rejected->Value();
  if (grown > 0) d->rejected->Increment(grown);
  const auto follow = [](Counter* c, uint64_t total) {
    const double more = static_cast<double>(total) - c->Value();
    if (more > 0) c->Increment(more);
  };
  for (const GatewayStatus::Meter& m : s.meters) {
    auto it = d->lines.find(m.id);
    if (it == d->lines.end()) {
      const prometheus::Labels labels{{"meter", m.id}};
      it = d->lines.emplace(m.id, Impl::Line{&d->meterRejected->Add(labels), &d->meterNoise->Add(labels)}).first;
    }
    follow(it->second.rejected, m.rejectedFrames);
    follow(it->second.noise, m.noiseBytes);
    if (m.constantsTold) {
      if (it->second.calibration == nullptr) it->second.calibration = &d->calibration->Add({{"meter", m.id}});
      it->second.calibration->Set(static_cast<double>(m.calibrationRecord));
    }
  }
}
