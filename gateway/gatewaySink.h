// What the gateway's loop hands to each of its outputs (the MQTT broker, PostgreSQL,
// Prometheus), always from the loop's own thread and never waiting on it. A meter is named
// by its number in the loop (dense from 0, never used again once removed); a sink keeps what
// it needs of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gatewayStatus.h"
#include "gateway/options.h"
#include "reading.h"

class Sink {
 public:
  // Where a meter stands when a sink begins to follow it.
  struct MeterStart {
    uint64_t committedSeq = 0;  // its readings up to here are in the database
    uint64_t publishedSeq = 0;  // and up to here settled with the broker, as the database says
  };

  virtual ~Sink() = default;

  virtual void meterAdded(std::size_t meter, const MeterEntry& entry, const MeterStart& start) = 0;
  // Its settings changed (a reload).
  virtual void meterChanged(std::size_t meter, const MeterEntry& entry, uint64_t committedSeq) = 0;
  virtual void meterRemoved(std::size_t meter) = 0;
  virtual void meterOnline(std::size_t meter, bool online) = 0;
  // After the meters of the start are added.
  virtual void start() = 0;
  // One committed reading, in the order committed (a meter's in seq order); `newest`: the
  // meter has no later one in this commit. commitEnded() follows the commit's last.
  virtual void committed(std::size_t meter, const GatewayReading& r, bool newest) = 0;
  virtual void commitEnded() = 0;
  // While the database fails: one reading held in memory, in the order of committed(), with
  // the seq and content it will be committed with (committed() follows for it then too), its
  // number and totals within those reserved on disk. heldEnded() follows the batch's last.
  virtual void held(std::size_t, const GatewayReading&, bool) {}
  virtual void heldEnded() {}
  // What the sink adds to the gateway's figures of its own state, before they go to status().
  virtual void report(GatewayStatus&) const {}
  // After drain(): whether what report() adds has changed (the status then goes out soon).
  virtual bool reportChanged() { return false; }
  // The gateway's figures, every statusPeriodMs and soon after a change.
  virtual void status(const GatewayStatus& s) = 0;
  // Readable while the sink has news for the loop (-1: never); drain() then takes it.
  virtual int eventFd() const = 0;
  virtual void drain() = 0;
  // When the sink wants tick() (monotonic ms; INT64_MAX: not now).
  virtual int64_t nextTickMs() const = 0;
  virtual void tick() = 0;
  // Whether the sink settles readings (hands back acknowledgements, which the loop commits):
  // such sinks stop first, and what they settle meanwhile is committed before the others stop.
  virtual bool settlesReadings() const = 0;
  // At the end: what the sink has not yet forwarded it may go on with for at most `drainMs`.
  virtual void stop(int drainMs) = 0;
};
