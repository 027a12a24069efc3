// The Trend window's readings beyond those it holds in memory, in a private temporary SQLite
// database: one row per block of readings, and one per run that places readings there. Its
// file is unlinked as soon as it is open, so it lasts as long as the object and nothing of it
// is left after an exit or a crash.
#pragma once

#include "sqliteDb.h"
#include "trendSeries.h"

class TrendSpill final : public TrendArchive {
 public:
  // Throws sqlite::Error when the database cannot be made.
  TrendSpill();

  void put(std::size_t block, const TrendSample* samples, std::size_t count) override;
  void get(std::size_t block, TrendSample* out, std::size_t count) const override;
  void putRun(const TrendRun& run) override;
  std::vector<TrendRun> runs(std::size_t from, std::size_t to) const override;
  std::vector<TrendRun> runsBefore(std::size_t before, std::size_t count) const override;
  void clear() override;

 private:
  sqlite::Database db_;
  sqlite::Statement insert_;
  mutable sqlite::Statement select_;
  sqlite::Statement insertRun_;
  mutable sqlite::Statement selectRuns_, selectRunsBefore_;
};
