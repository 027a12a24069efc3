// acgate's database: every reading of every meter with the energy totals after it, whether
// the broker has acknowledged it, and one row per meter (energy_totals) with its totals, its
// last seq, how far everything is published and how far numbers are reserved.
//
// A commit reaches the operating system at once and the disk at the next syncToDisk(),
// which the gateway calls twice a second: a power cut costs at most the last second. Readings
// may be published before they are on disk, so the numbers a meter may use before the next
// sync are reserved on disk first; after a run that ended with the system, seq goes on
// after them and no number that may have been published is used twice.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "energy.h"
#include "reading.h"
#include "seqMarks.h"
#include "sqliteDb.h"

// The database is held by one process at a time: a lock on <database>.lock, which holds
// the holder's pid.
class DatabaseHold {
 public:
  // Takes the hold. Throws std::runtime_error naming the holder when another process has it,
  // or with the OS's reason when the lock file cannot be made.
  explicit DatabaseHold(const std::string& databasePath);
  ~DatabaseHold();
  DatabaseHold(const DatabaseHold&) = delete;
  DatabaseHold& operator=(const DatabaseHold&) = delete;

 private:
  int fd_ = -1;
};

// Room on disk held ahead of the database (blocks allocated past its end, its size unchanged),
// so that a disk another program fills still takes the next checkpoint, after which the WAL
// is reused from its start: the WAL never holds the disk's last room. The descriptor is opened
// before SQLite opens the file and closed only after every connection of the store: closing a
// descriptor of a file drops the record locks the process holds on it.
class RoomAhead {
 public:
  RoomAhead(const std::string& databasePath, uint64_t room);
  ~RoomAhead();
  RoomAhead(const RoomAhead&) = delete;
  RoomAhead& operator=(const RoomAhead&) = delete;
  // Allocates what is missing, while the disk has room.
  void topUp();

 private:
  uint64_t room_;
  int fd_ = -1;
};

// Finds a meter's readings in reading_log: from where the last search of that meter ended
// when it can, else from the anchor at or before the seq wanted, forwards in arrival order.
class ReadingCursor {
 public:
  explicit ReadingCursor(sqlite::Database& db);
  // Calls `take` for each reading of `meter` with afterSeq < seq, in seq order, until seq
  // reaches upToSeq or `take` returns false. A value stored as NULL reads as `null`.
  void each(std::string_view meter, uint64_t afterSeq, uint64_t upToSeq, double null,
            const std::function<bool(const GatewayReading&)>& take);

 private:
  int64_t startId(std::string_view meter, uint64_t afterSeq);
  sqlite::Statement anchor_;
  sqlite::Statement scan_;
  std::map<std::string, std::pair<uint64_t, int64_t>, std::less<>> at_;  // meter: seq, id of a row seen
};

class ReadingStore {
 public:
  // Holds, opens or creates the database (WAL). Throws std::runtime_error (sqlite::Error
  // among them) with the reason when it cannot.
  explicit ReadingStore(const std::string& path);

  // This database's gateway: "<host name>-<16 hex digits>", made once when the database is
  // new and kept in it, so that two gateways never share it (MQTT client ids are made of it)
  // even on hosts of the same name.
  const std::string& gatewayId() const { return gatewayId_; }

  // Records that a run under this boot of the system has begun. True when the one before
  // ended without endRun() under another boot: the system stopped (a power cut, say) and
  // what was not yet on disk is gone.
  bool beginRun(const std::string& bootId);
  void endRun();
  // True when the last run, under this boot, ended without endRun() and the WAL it wrote is
  // gone (deleted by another program): its newest commits, readings that may have gone out
  // among them, are lost.
  bool walLost() const { return walLost_; }
  // After beginRun(): the last run began and did not end (killed, say), as <database>.seq says,
  // and kept <database>.seq-whole.
  bool lastRunUnended() const { return lastRunUnended_; }

  // A meter's row of energy_totals.
  struct MeterRecord {
    std::string_view meter;
    uint64_t lastSeq = 0;       // 0: no reading yet
    UtcTime time{};             // of that reading
    EnergyTotals energy;        // after it
    uint64_t publishedSeq = 0;  // every reading up to here is acknowledged
    uint64_t reservedSeq = 0;   // numbers up to here may have been used
    // No reading numbered so far carries higher totals (kept in <database>.seq with the
    // reservation; zero: none kept).
    EnergyTotals energyAhead{};
    // Read only: numbers up to reservedSeq were given out, as <database>.seq or a sink's mark
    // says, that the database itself did not record (it lost commits, or is an older copy).
    bool lostReadings = false;
  };
  // As stored; lastSeq, time and energy from the newest reading when that is newer.
  MeterRecord meterRecord(std::string_view meter);
  // One transaction; a reservation that rises is also on disk in <database>.seq when this
  // returns (sqlite::Error when it cannot be written). `complete`: every meter whose readings
  // were committed since the last complete save is among them, so that the records hold every
  // reading committed so far.
  void saveMeters(const std::vector<MeterRecord>& records, bool complete = false);

  struct Row {
    std::string_view meter;
    GatewayReading reading;
  };
  // The readings' published column (the view's): 0 until the broker acknowledges the reading,
  // which published_seq records.
  static constexpr int acknowledged = 1;
  static constexpr int refused = -1;  // the MQTT client library would not publish it
  // Readings settled: seq first..last of one meter.
  struct Published {
    std::string_view meter;
    uint64_t first = 0;
    uint64_t last = 0;
    int published = acknowledged;
  };
  // One transaction: rows[from, to) and the refused runs among `published` (acknowledged ones
  // are recorded by published_seq). Throws sqlite::Error, having written nothing, when it fails.
  // A meter's readings go in rising seq (sqlite::Error, SQLITE_CONSTRAINT, else): a meter's
  // readings are found in arrival order, in which their seq only rises.
  void write(const std::vector<Row>& rows, std::size_t from, std::size_t to, const std::vector<Published>& published);
  void write(const std::vector<Row>& rows, const std::vector<Published>& published) {
    write(rows, 0, rows.size(), published);
  }

  // Every commit so far on disk (the WAL synced); then the room held ahead topped up.
  void syncToDisk();
  // Copies the WAL into the database and truncates it (after a failure, so that a WAL grown
  // meanwhile gives its room back). Throws sqlite::Error.
  void checkpoint();

  // A meter's readings not refused by the MQTT library with afterSeq < seq <= upToSeq, in seq
  // order, at most `limit`, appended to `out`.
  void unpublished(std::string_view meter, uint64_t afterSeq, uint64_t upToSeq, std::size_t limit,
                   std::vector<GatewayReading>& out);

  // Adds `count` frames refused at `time` to the meter's row of rejected_frames.
  void addRejected(std::string_view meter, uint64_t count, const UtcTime& time);

  const std::string& path() const { return db_.path(); }

 private:
  void saveMarks();
  // Brings energy_totals up to every reading committed after the last complete save (a run
  // that was killed saved them up to 10 s before).
  void catchUpRecords();
  bool isRefused(std::string_view meter, uint64_t seq) const;

  DatabaseHold hold_;
  std::string marksPath_;
  SeqMarks marks_;
  bool walLost_ = false;
  bool lastRunUnended_ = false;
  RoomAhead room_;  // before db_: its descriptors outlive every connection of this store
  sqlite::Database db_;
  sqlite::Statement insert_;
  sqlite::Statement refuse_;
  sqlite::Statement record_;
  sqlite::Statement saveRecord_;
  sqlite::Statement saveNewest_;
  sqlite::Statement recordsSaved_;
  sqlite::Statement sinkHeld_;
  ReadingCursor cursor_;
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>, std::less<>> refusedRuns_;
  int64_t lastId_ = 0;  // the newest committed reading's id in reading_log
  struct Newest {
    uint64_t seq = 0;
    UtcTime time{};
    EnergyTotals energy;
  };
  std::map<std::string, Newest, std::less<>> newest_;  // each meter's newest stored reading
  std::string gatewayId_;
};

// What a sink (a destination beyond the broker) still has to take, on a connection of its own
// to the same database, for the sink's thread: the readings in seq order and, per meter, the
// newest seq the sink holds (sink_forwarded), marked only after the sink has it.
class SinkBacklog {
 public:
  // Throws sqlite::Error with the reason when the database cannot be used.
  SinkBacklog(const std::string& path, std::string sink);

  // Every meter with readings in the database and its newest seq (meters no longer followed
  // may still have readings the sink lacks).
  std::vector<std::pair<std::string, uint64_t>> meters();
  // The newest seq of `meter` that the sink holds; 0 for none.
  uint64_t forwarded(std::string_view meter);
  // A meter's readings with afterSeq < seq <= upToSeq, in seq order, at most `limit`, appended
  // to `out`; a value stored as NULL reads as NaN.
  void after(std::string_view meter, uint64_t afterSeq, uint64_t upToSeq, std::size_t limit,
             std::vector<GatewayReading>& out);
  // One transaction: each meter's newest seq that the sink now holds.
  void mark(const std::vector<std::pair<std::string, uint64_t>>& forwarded);

 private:
  sqlite::Database db_;
  std::string sink_;
  ReadingCursor cursor_;
  sqlite::Statement forwarded_;
  sqlite::Statement mark_;
};

// The system's host name; "localhost" when it has none.
std::string hostName();

// This boot of the system (/proc/sys/kernel/random/boot_id); empty when unknown.
std::string currentBootId();
