// acgate's work: meters in, readings into the database, from the database to the sinks (the
// broker, PostgreSQL, Prometheus).
//
// A reading gets its seq and its energy totals when its frame is decoded, is committed with
// the readings that came within commitGroupMs of it, and only then handed to the sinks; each
// commit reaches the disk at once, so a reading is on disk within a second of its frame and
// the disk sees about one sync a second whatever the number of meters (an SD card's life is
// the bytes written, and each sync writes at least a page). The broker's acknowledgement
// settles it: published_seq, saved with the meters' records, says it. A reading that was handed
// over and not acknowledged when a connection ended goes out again, in order, from the
// database, on the next connection or after a restart: QoS 1 delivers it at least once,
// always with the same seq.
//
// A meter with a reporting interval of N seconds gets one state message per interval, with
// the means of its readings; the interval is a slot of the wall clock, so that its readings
// regroup into the same message after a restart. The message goes out once every reading of
// the interval is committed: when a reading of a later interval is, or MqttSink::graceMs
// after the interval's end. Its acknowledgement marks all of its readings published.
//
// One thread runs it all around one epoll set (the serial lines, the MQTT clients' events,
// the signals), so that an event costs the same with 3 meters as with 300.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gatewaySink.h"
#include "mqtt/mqttSink.h"
#include "gateway/options.h"
#include "store.h"

class Gateway : private MqttSink::Loop {
 public:
  using Log = std::function<void(const std::string&)>;

  // A pass over the lines in which no line brought this many bytes (no line streams) is
  // followed by a pause of coalesceMs: frames that come within it share one wake-up, one
  // commit and one hand-over to the broker's client.
  static constexpr std::size_t streamingBytes = 4 * 39;
  static constexpr int64_t coalesceMs = 15;
  // The pause when every meter reports in intervals: no state message waits for the next
  // pass, so the passes can be fewer (each reading's time is that of its pass).
  static constexpr int64_t intervalCoalesceMs = 100;
  // A reading is committed (and synced) at most this long after its frame, with those that
  // came meanwhile; sooner when commitChunkRows are waiting. Written in transactions of at
  // most commitChunkRows readings (the readings held while the disk was full among them).
  static constexpr int64_t commitGroupMs = 900;
  static constexpr std::size_t commitChunkRows = 2000;
  // Numbers reserved ahead for a meter, at least (more than a serial line carries in a second).
  static constexpr uint64_t reserveAtLeast = 600;
  // Refusals of the MQTT library are written this long after the first of them, at the latest.
  static constexpr int64_t markDelayMs = 1000;
  // The meters' records (energy_totals) are saved this often, and at the end.
  static constexpr int64_t recordPeriodMs = 10000;
  // After a failed write, the next try.
  static constexpr int64_t retryMs = 1000;
  // At the end, how long the sinks may go on forwarding what they have not.
  static constexpr int sinkDrainMs = 3000;
  // Readings kept in memory while the database cannot take them (about 150 bytes each);
  // beyond, a reading is not kept, its energy is.
  static constexpr std::size_t maxHeldReadings = 100000;
  // The gateway's status goes out this often, and within statusSoonMs of a change (a failing
  // database or PostgreSQL sink, a meter on- or offline): changes that come together share one.
  static constexpr int64_t statusPeriodMs = 10000;
  static constexpr int64_t statusSoonMs = 250;
  // Its readings per second are counted over at least this long.
  static constexpr int64_t rateWindowMs = 1000;

  Gateway(GatewayOptions options, std::optional<std::string> password, Log log);
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The PostgreSQL password (from its file), before start().
  void setPgPassword(std::optional<std::string> password) { pgPassword_ = std::move(password); }
  // Called by the PostgreSQL sink after each batch the server committed, before its local
  // mark (a test's hook), before start().
  void setPgAfterCommit(std::function<void()> hook) { pgAfterCommit_ = std::move(hook); }
  // Opens the database and starts the meters and the broker's clients. False, with the
  // reason in `error`, when the database cannot be used.
  bool start(std::string& error);
  // Runs until `signalFd` becomes readable (a signalfd, say); run() may be called again.
  void run(int signalFd);
  // Takes the meters of `next`: new ones start, those no longer named stop (their discovery
  // configs cleared), changed ones take their new settings; the others are left as they
  // are. Settings of the gateway itself take effect at the next start, which it says.
  void reconfigure(const GatewayOptions& next);
  // Closes the meters, commits, marks every meter offline, waits briefly for outstanding
  // acknowledgements and commits them. False when readings could not be written.
  bool shutdown();

 private:
  struct Meter;

  Meter& addMeter(const MeterEntry& entry, bool fromScan = false);
  void removeMeter(Meter& m);
  void changeMeter(Meter& m, const MeterEntry& entry);
  void publishStatus();
  void onReading(Meter& m, const meterData& values, int64_t wallMs);
  void countRejected(Meter& m, uint64_t count);
  void scheduleCommit(int64_t withinMs);
  bool commit();
  // While the database fails: the held readings within the numbers and totals reserved on
  // disk go to the sinks that take them (heldFeed.cpp).
  void giveHeld();
  // Once every reading given out is committed and on disk, <database>.seq-whole again.
  void markWhole();
  void syncToDisk();
  // Saves the meters' records that need it: those whose reserved numbers run short, and with
  // `all` those that changed. False when the database failed (said).
  bool saveRecords(bool all);
  ReadingStore::MeterRecord record(const Meter& m) const;
  // Whether totals `e` pass the energy the meter reserved ahead.
  static bool beyondEnergyAhead(const Meter& m, const EnergyTotals& e);
  void scanSimulators();
  void watch(Meter& m);
  int64_t coalescing() const;

  // What the MQTT sink asks of the loop (brokerFeed.cpp).
  uint64_t lastSeq(std::size_t meter) const override;
  uint64_t reservedSeq(std::size_t meter) const override;
  bool unpublished(std::size_t meter, uint64_t afterSeq, std::size_t limit, std::vector<GatewayReading>& out) override;
  bool reserveAhead() override;
  void retryLater() override;
  void settled(std::size_t meter, uint64_t first, uint64_t last, int published) override;
  void settledAll() override;
  void brokerConnected(bool connected) override;
  bool stopping() const override { return stopping_; }

  GatewayOptions options_;
  std::optional<std::string> password_;
  Log log_;
  std::unique_ptr<ReadingStore> store_;
  std::optional<std::string> pgPassword_;
  std::function<void()> pgAfterCommit_;
  std::vector<std::unique_ptr<Sink>> sinks_;  // Prometheus, the broker, PostgreSQL: as configured
  std::vector<std::unique_ptr<Meter>> meters_;
  std::map<std::string, Meter*> byId_;
  bool connected_ = false;  // the broker's state client
  int epoll_ = -1;

  std::vector<ReadingStore::Row> rows_;             // decoded, not yet committed
  std::vector<Meter*> rowMeters_;                   // the meter of each of rows_
  std::vector<Meter*> marking_;          // meters with acknowledgements not yet marked
  int64_t commitAtMs_ = INT64_MAX;
  int64_t syncAtMs_ = INT64_MAX;
  int64_t marksDueMs_ = INT64_MAX;
  int64_t nextRecordsMs_ = 0;
  bool systemStopped_ = false;  // the last run ended with the system
  bool walLost_ = false;        // the last run's WAL is gone (ReadingStore::walLost)
  bool lossSaid_ = false;
  bool heldLost_ = false;       // the last run gave out held readings the database may lack
  bool wholeGone_ = false;      // <database>.seq-whole is removed (or could not be made)
  bool heldWaitSaid_ = false;   // said that held readings wait for a reservation
  // Says once that the database lost readings it had given out.
  void sayLost(const std::string& why);
  int64_t nextScanMs_ = INT64_MAX;
  // A kind of database work that fails: said when it begins, when its cause changes and
  // when it ends, not at every try.
  struct Trouble {
    int code = 0;  // SQLite's primary result code while it lasts
    std::string reason;  // its message while it lasts
    bool begins(const sqlite::Error& e);  // true when this is news
    bool ends();                          // true when it had begun
  };
  Trouble writeTrouble_, recordsTrouble_, syncTrouble_;
  std::string recordsError_;     // why the meters' records could not be saved, last time
  uint64_t notKept_ = 0;         // readings not kept since the database failed
  std::string gatewayId_;
  UtcTime started_{};
  int64_t statusAtMs_ = INT64_MAX;
  int64_t lastStatusMs_ = 0;
  uint64_t readingsSinceStatus_ = 0;
  double readingsPerSecond_ = 0;
  std::vector<std::string> skippedSims_;
  bool stopping_ = false;
};
