// acgate's database: every reading of every meter, whether the broker has acknowledged it,
// and each meter's energy totals, so that seq and the totals go on across restarts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "energy.h"
#include "payload.h"
#include "sqliteDb.h"

class ReadingStore {
 public:
  // Opens or creates the database (WAL, every commit on disk when it returns). Throws
  // sqlite::Error with the reason when it cannot.
  explicit ReadingStore(const std::string& path);

  struct MeterState {
    uint64_t lastSeq = 0;  // 0: no reading yet
    EnergyTotals energy;
  };
  MeterState meterState(std::string_view meter);

  struct Row {
    std::string_view meter;
    GatewayReading reading;
  };
  // Readings acknowledged by the broker: seq first..last of one meter.
  struct Published {
    std::string_view meter;
    uint64_t first = 0;
    uint64_t last = 0;
  };
  // One transaction: the rows, each meter's totals as of its last row, the published marks.
  // Throws sqlite::Error, having written nothing, when it fails.
  void write(const std::vector<Row>& rows, const std::vector<Published>& published);

  // A meter's readings not marked published with afterSeq < seq <= upToSeq, in seq order,
  // at most `limit`, appended to `out`.
  void unpublished(std::string_view meter, uint64_t afterSeq, uint64_t upToSeq, std::size_t limit,
                   std::vector<GatewayReading>& out);

  const std::string& path() const { return db_.path(); }

 private:
  sqlite::Database db_;
  sqlite::Statement insert_;
  sqlite::Statement totals_;
  sqlite::Statement mark_;
  sqlite::Statement pending_;
  sqlite::Statement state_;
  sqlite::Statement lastSeq_;
};
