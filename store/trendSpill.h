// The Trend window's readings beyond those it holds in memory, in a private temporary SQLite
// database: one row per block of readings, and one per block whose readings' runs are no
// longer in memory, saying how they are placed. Its file is unlinked as soon as it is open,
// so it lasts as long as the object and nothing of it is left after an exit or a crash.
#pragma once

#include "sqliteDb.h"
#include "trendSeries.h"

class TrendSpill final : public TrendArchive {
 public:
  // Throws sqlite::Error when the database cannot be made.
  TrendSpill();

  void put(std::size_t block, const TrendSample* samples, std::size_t count) override;
  void get(std::size_t block, TrendSample* out, std::size_t count) const override;
  void putPlacings(std::span<const std::pair<std::size_t, TrendPlacing>> placings) override;
  void getPlacing(std::size_t block, TrendPlacing& out) const override;
  void clear() override;

 private:
  sqlite::Database db_;
  sqlite::Statement insert_;
  mutable sqlite::Statement select_;
  sqlite::Statement insertPlacing_;
  mutable sqlite::Statement selectPlacing_;
};
