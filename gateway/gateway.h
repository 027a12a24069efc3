// acgate's work: meters in, readings into the database, from the database to the broker.
//
// A reading gets its seq and its energy totals when its frame is decoded, is committed with
// the readings around it (within commitDelayMs), and only then handed to the meter's MQTT
// client. The broker's acknowledgement marks it published (committed with the next batch,
// at the latest after a second). A reading that was handed over and not acknowledged when a
// connection ended goes out again, in order, from the database, on the next connection or
// after a restart: QoS 1 delivers it at least once, always with the same seq.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "energy.h"
#include "options.h"
#include "payload.h"
#include "store.h"

class MeterLink;
class MqttHub;

class Gateway : public QObject {
  Q_OBJECT

 public:
  using Log = std::function<void(const std::string&)>;

  // Readings are committed at most this long after their frame.
  static constexpr int commitDelayMs = 10;
  // Acknowledgements alone wait at most this long for a commit.
  static constexpr int markDelayMs = 1000;
  // After a failed write, the next try.
  static constexpr int retryMs = 1000;
  // Committed readings kept in memory per meter for the broker; more wait in the database.
  static constexpr std::size_t freshLimit = 4096;

  Gateway(GatewayOptions options, std::optional<std::string> password, Log log, QObject* parent = nullptr);
  ~Gateway() override;

  // Opens the database and starts the meters and the broker's clients. False, with the
  // reason in `error`, when the database cannot be used.
  bool start(std::string& error);
  // Closes the meters, commits, marks every meter offline, waits briefly for outstanding
  // acknowledgements and commits them. False when readings could not be written.
  bool shutdown();

 private:
  struct Meter;

  Meter& addMeter(const MeterSpec& spec);
  void onReading(Meter& m, const meterData& values, int64_t wallMs);
  void onAvailability(Meter& m, bool online);
  void scheduleCommit(int withinMs);
  bool commit();
  void forward(Meter& m);
  void scanSimulators();

  GatewayOptions options_;
  std::optional<std::string> password_;
  Log log_;
  std::unique_ptr<ReadingStore> store_;
  std::unique_ptr<MqttHub> hub_;
  std::vector<std::unique_ptr<Meter>> meters_;
  std::map<std::string, Meter*> byId_;
  std::map<int, Meter*> bySession_;

  std::vector<ReadingStore::Row> rows_;  // decoded, not yet committed
  std::vector<Meter*> rowMeters_;        // the meter of each of rows_
  std::vector<std::pair<Meter*, uint64_t>> acked_;  // acknowledged, not yet marked
  QTimer commitTimer_;
  QTimer simScan_;
  std::string lastWriteError_;
  std::vector<std::string> skippedSims_;
  bool stopping_ = false;
};
