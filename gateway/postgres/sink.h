// Readings from the local database to a PostgreSQL server shared by many gateways.
//
// The local database stays the buffer: the sink's own thread reads what the server does not
// yet hold, in seq order per meter, sends it in one transaction per batch (COPY into a
// temporary table, then INSERT ... ON CONFLICT DO NOTHING into the readings keyed by gateway,
// meter and seq) and marks it in sink_forwarded only after the server's COMMIT. A batch sent
// again after a crash between the two inserts nothing twice. While the server is away, the
// backlog waits in the local database; the main loop never waits for the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gatewaySink.h"
#include "postgres/partitions.h"

class PgConnection;
class SinkBacklog;

struct PgSettings {
  std::string conninfo;                 // libpq's key=value or postgresql:// form, no password
  std::optional<std::string> password;  // from a file; else libpq's PGPASSFILE or ~/.pgpass
  std::string gatewayId;                // the key of this gateway's rows
  std::string gatewayName;              // shown beside it (the host name)
  std::string localDb;                  // the local database to read from
  // Raw readings older than this many days are dropped on the server by whole day
  // partitions (the rollups stay); 0: kept for ever.
  int retentionDays = 90;
  // Called on the sink's thread after each batch the server committed, before its local mark
  // (tests plant a crash there); none in acgate itself.
  std::function<void()> afterServerCommit;
};

class PgSink : public Sink {
 public:
  using Log = std::function<void(const std::string&)>;

  // Rows per transaction, at most.
  static constexpr std::size_t batchRows = 20000;
  // After new readings, the wait for more to join them in one transaction.
  static constexpr int lingerMs = 100;
  // After a failure, the next try: from the first delay doubling up to the last.
  static constexpr int retryFirstMs = 1000;
  static constexpr int retryLastMs = 8000;
  // How often the new readings are folded into the rollups.
  static constexpr int foldEveryMs = 5000;
  // How often the partitions ahead are made and the expired ones dropped.
  static constexpr int partitionsEveryMs = 3600 * 1000;

  PgSink(PgSettings settings, Log log);
  ~PgSink() override;
  PgSink(const PgSink&) = delete;
  PgSink& operator=(const PgSink&) = delete;

  // A meter to follow (before start() or while running), its name shown beside its id.
  void meterAdded(std::size_t meter, const MeterEntry& entry, const MeterStart& start) override;
  void meterChanged(std::size_t meter, const MeterEntry& entry, uint64_t committedSeq) override;
  void meterRemoved(std::size_t) override {}  // its rows stay on the server
  void meterOnline(std::size_t, bool) override {}
  void start() override;
  // Cheap: the newest of a meter's committed readings wakes the sink's thread.
  void committed(std::size_t meter, const GatewayReading& r, bool newest) override;
  void commitEnded() override {}
  void report(GatewayStatus& s) const override { s.postgres = forwarding(); }
  bool reportChanged() override;
  void status(const GatewayStatus&) override {}
  // Readable when the link went up or down, or its failure changed.
  int eventFd() const override { return news_; }
  void drain() override;
  int64_t nextTickMs() const override { return INT64_MAX; }
  void tick() override {}
  bool settlesReadings() const override { return false; }
  // Goes on forwarding for at most `drainMs`, then ends the thread; what is not forwarded
  // stays in the local database for the next run.
  void stop(int drainMs) override;
  // Its state now; on any thread.
  GatewayStatus::Forwarding forwarding() const;

 private:
  // A meter whose readings up to `committedSeq` are in the local database; `name` is shown
  // beside its id (empty: the id). Returns its index in meters_.
  std::size_t addMeter(const std::string& id, uint64_t committedSeq, const std::string& name = {});
  // A meter's readings up to `seq` are committed locally.
  void committedUpTo(std::size_t meter, uint64_t seq);

  struct Meter {
    std::string id;
    std::string name;
    uint64_t committed = 0;  // guarded by mutex_
    // The newest seq the server holds, once the sink's thread has read its mark (mutex_).
    std::optional<uint64_t> forwarded;
  };
  void run();
  // Sends what the server does not hold yet, at most batchRows; `more` when there is more.
  // False, with the reason in `error`, when the batch did not reach the server (or its mark
  // the local database).
  bool forwardBatch(PgConnection& link, SinkBacklog& backlog, bool& more, std::string& error);
  // One transaction: the rows (COPY text) into the readings, the meters' first and last seen.
  bool send(PgConnection& link, const std::string& copy, const std::string& meters, std::string& error);
  bool sendOnce(PgConnection& link, const std::string& copy, const std::string& meters, bool viaIncoming,
                std::string& error);
  void fail(const std::string& what);
  // The link's state for forwarding(); news for the loop when it changes.
  void linkState(bool connected, const std::string& problem);
  // The marks of forwarded_ into meters_ for forwarding()'s backlog (the sink's thread).
  void publishForwarded();
  // The meters' marks read from the local database, as far as not yet (the sink's thread).
  bool loadForwarded(SinkBacklog& backlog, std::size_t known, const std::vector<std::string>& ids, std::string& error);
  // After a connection: the server's newest seq per meter of this gateway.
  bool loadServerSeq(PgConnection& link, std::string& error);
  // The rollups brought up to date; when due, the partitions made ahead and the expired
  // ones dropped.
  bool maintain(PgConnection& link, std::string& error);
  // Waits until stopped or `ms` passed (-1: no limit), and with `wakes` until woken.
  void idle(int ms, bool wakes);

  PgSettings settings_;
  Log log_;
  mutable std::mutex mutex_;
  std::vector<Meter> meters_;
  bool connected_ = false;     // mutex_
  std::string problem_;        // mutex_
  int64_t lastCommitWallMs_ = 0;  // mutex_; the sink's start until its first commit
  bool changed_ = false;       // mutex_: connected_ or problem_ since reportChanged()
  int news_ = -1;              // eventfd: changed_ set
  std::vector<std::size_t> indexOf_;  // in meters_, by the loop's number (the loop's thread only)
  std::vector<uint64_t> forwarded_;  // the sink's thread only
  std::thread thread_;
  int wake_ = -1;  // eventfd: readings committed
  int stop_ = -1;  // eventfd: stopping
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> stopByMs_{INT64_MAX};
  std::string lastFailure_;
  bool safeNext_ = true;  // the server may hold rows of the next batch (the sink's thread only)
  // The sink's thread only: per meter, the newest seq the server holds of this gateway.
  std::map<std::string, uint64_t, std::less<>> serverSeq_;
  PgPartitions partitions_;
  int64_t nextFoldMs_ = 0;
  int64_t nextPartitionsMs_ = 0;
  bool saidExpired_ = false;
};
