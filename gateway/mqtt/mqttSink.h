// The broker as one of the gateway's sinks. A meter's committed readings (and those held in
// memory while the database fails, within the reservation on disk) go to the state
// client in order: straight from the commit while the client keeps up, else from the
// database; summed into one message per interval where the meter reports in intervals; never
// beyond the numbers reserved on disk. Their acknowledgements (and the library's refusals) go
// back to the loop, which marks them. Besides: each meter's availability and discovery
// configs, and the gateway's status.
//
// A message handed over and not acknowledged when the connection ends goes out again, in
// order, from the database: QoS 1 delivers it at least once, always with the same seq.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gatewaySink.h"
#include "intervalSummary.h"
#include "mqtt/haDiscovery.h"
#include "mqtt/mqttHub.h"
#include "gateway/options.h"

class MqttSink : public Sink {
 public:
  using Log = std::function<void(const std::string&)>;

  // What the sink asks of the loop that feeds it, always in the loop's thread.
  class Loop {
   public:
    virtual ~Loop() = default;
    // A meter's numbers: the newest given to a reading, and reserved on disk up to.
    virtual uint64_t lastSeq(std::size_t meter) const = 0;
    virtual uint64_t reservedSeq(std::size_t meter) const = 0;
    // Committed readings of a meter after `afterSeq`, then those held and given out, at most
    // `limit`, into `out`; false (said) when the database could not be read.
    virtual bool unpublished(std::size_t meter, uint64_t afterSeq, std::size_t limit,
                             std::vector<GatewayReading>& out) = 0;
    // Reserves numbers ahead on disk; false (said) when the database failed.
    virtual bool reserveAhead() = 0;
    // A hand-over waits for a reservation: it is tried again after a while.
    virtual void retryLater() = 0;
    // The readings first..last of a meter are settled; their published column becomes
    // `published`. settledAll() follows each batch of them.
    virtual void settled(std::size_t meter, uint64_t first, uint64_t last, int published) = 0;
    virtual void settledAll() = 0;
    // The state client connected or lost its connection.
    virtual void brokerConnected(bool connected) = 0;
    // The gateway is stopping: nothing more is handed over.
    virtual bool stopping() const = 0;
  };

  // Readings handed to the state client and not yet acknowledged, over all meters.
  static constexpr std::size_t handOverBudget = 65536;
  // An interval's message waits this long after its end for readings still on their way.
  static constexpr int64_t graceMs = 2000;
  // At the end, how long acknowledgements are waited for.
  static constexpr int stopGraceMs = 2000;

  // Connects at once. `options` are the gateway's, followed as a reload changes them.
  MqttSink(MqttSettings settings, const GatewayOptions& options, std::string gatewayId, Loop& loop, Log log);
  ~MqttSink() override;

  void meterAdded(std::size_t meter, const MeterEntry& entry, const MeterStart& start) override;
  void meterChanged(std::size_t meter, const MeterEntry& entry, uint64_t committedSeq) override;
  void meterRemoved(std::size_t meter) override;
  void meterOnline(std::size_t meter, bool online) override;
  void start() override {}
  void committed(std::size_t meter, const GatewayReading& r, bool newest) override;
  void commitEnded() override;
  // Held readings go out as committed ones do: committed() passes over what was handed already.
  void held(std::size_t meter, const GatewayReading& r, bool newest) override { committed(meter, r, newest); }
  void heldEnded() override { commitEnded(); }
  void status(const GatewayStatus& s) override;
  int eventFd() const override;
  void drain() override;
  int64_t nextTickMs() const override { return nextIntervalCheckMs_; }
  void tick() override;
  bool settlesReadings() const override { return true; }
  // The gateway offline, every meter offline, acknowledgements waited for (at most
  // stopGraceMs) and handed back.
  void stop(int drainMs) override;

 private:
  struct Meter {
    std::string id;
    MeterEntry entry;
    int hubIndex = -1;
    bool removed = false;
    bool discovered = false;  // its discovery configs were handed to the client
    std::string refusal;      // the client library's last reason for refusing a reading, said once
    uint64_t sentSeq = 0;     // newest reading handed to the client on this connection, or summed in `open`
    // Messages handed and not acknowledged, in the order handed: seq of their first and last reading.
    std::deque<std::pair<uint64_t, uint64_t>> outstanding;
    IntervalSummary open;              // the readings of the interval not yet over
    std::deque<GatewayReading> fresh;  // committed, following sentSeq, not yet handed
    bool fromDatabase = true;          // readings after sentSeq may be in the database only
  };

  DiscoveryContext discoveryContext() const;
  std::vector<DiscoveryConfig> meterDiscovery(const MeterEntry& entry) const;
  // The topics of every discovery config a meter may have (what is cleared when it goes).
  std::vector<std::string> meterDiscoveryTopics(const std::string& meter) const;
  // Messages acknowledged (or refused by the client library): `published` is what their
  // readings' column becomes.
  void settle(const MqttHub::Acked& messages, int published);
  // After a reservation failed: every meter's readings handed over again.
  void resumeForwarding();
  // Hands the meters' next readings to the client, in one piece.
  void forwardSome(std::vector<std::size_t>& meters);
  void forwardAll();
  void forward(std::size_t meter, std::vector<StateMessage>& out);
  void enqueue(Meter& m, StateValues v, std::vector<StateMessage>& out);
  std::size_t handOverLimit() const;

  const GatewayOptions& options_;
  std::string gatewayId_;
  Loop& loop_;
  Log log_;
  std::unique_ptr<MqttHub> hub_;
  std::vector<Meter> meters_;  // by the loop's number
  bool connected_ = false;     // the state client
  uint32_t connection_ = 0;
  bool forwardStalled_ = false;  // a hand-over waits for a reservation
  std::vector<std::size_t> touched_;  // meters with readings in the commit being handed on
  int64_t nextIntervalCheckMs_ = INT64_MAX;
};
