#include "trendSpill.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

static_assert(std::is_trivially_copyable_v<TrendSample>, "a block is stored as the bytes of its readings");

namespace {

sqlite::Database openSpill() {
  sqlite::OpenOptions options;
  options.wal = false;
  options.sync = sqlite::Sync::Off;  // nothing in it outlives the process
  sqlite::Database db("", options);
  // The pages go to the file beyond a small cache, not to memory.
  db.exec("PRAGMA temp_store=FILE; PRAGMA cache_size=-1024; PRAGMA journal_mode=OFF;"
          "CREATE TABLE block (id INTEGER PRIMARY KEY, readings BLOB NOT NULL);"
          "CREATE TABLE run (first INTEGER PRIMARY KEY, offset_ms REAL NOT NULL)");
  return db;
}

}  // namespace

TrendSpill::TrendSpill()
    : db_(openSpill()),
      insert_(db_.prepare("INSERT OR REPLACE INTO block (id, readings) VALUES (?1, ?2)")),
      select_(db_.prepare("SELECT readings FROM block WHERE id = ?1")),
      insertRun_(db_.prepare("INSERT OR REPLACE INTO run (first, offset_ms) VALUES (?1, ?2)")),
      selectRuns_(db_.prepare("SELECT first, offset_ms FROM run WHERE first < ?2 AND first >= "
                              "(SELECT coalesce(max(first), 0) FROM run WHERE first <= ?1) ORDER BY first")),
      selectRunsBefore_(db_.prepare("SELECT first, offset_ms FROM run WHERE first < ?1 ORDER BY first DESC LIMIT ?2")) {}

void TrendSpill::put(std::size_t block, const TrendSample* samples, std::size_t count) {
  std::vector<uint8_t> bytes(count * sizeof(TrendSample));
  std::memcpy(bytes.data(), samples, bytes.size());
  insert_.run(static_cast<int64_t>(block), bytes);
}

void TrendSpill::get(std::size_t block, TrendSample* out, std::size_t count) const {
  select_.reset();
  select_.bind(1, static_cast<int64_t>(block));
  const std::vector<uint8_t> bytes = select_.step() ? select_.blob(0) : std::vector<uint8_t>();
  select_.reset();
  if (bytes.size() != count * sizeof(TrendSample)) {
    throw sqlite::Error("trend block " + std::to_string(block) + ": " + std::to_string(bytes.size()) +
                            " bytes where " + std::to_string(count * sizeof(TrendSample)) + " were kept",
                        0, 0);
  }
  std::memcpy(out, bytes.data(), bytes.size());
}

void TrendSpill::putRun(const TrendRun& run) { insertRun_.run(static_cast<int64_t>(run.first), run.offsetMs); }

namespace {

std::vector<TrendRun> runsOf(sqlite::Statement& select) {
  std::vector<TrendRun> out;
  while (select.step()) out.push_back({static_cast<std::size_t>(select.int64(0)), select.real(1)});
  select.reset();
  return out;
}

}  // namespace

std::vector<TrendRun> TrendSpill::runs(std::size_t from, std::size_t to) const {
  selectRuns_.reset();
  selectRuns_.bind(1, static_cast<int64_t>(from));
  selectRuns_.bind(2, static_cast<int64_t>(to));
  return runsOf(selectRuns_);
}

std::vector<TrendRun> TrendSpill::runsBefore(std::size_t before, std::size_t count) const {
  selectRunsBefore_.reset();
  selectRunsBefore_.bind(1, static_cast<int64_t>(before));
  selectRunsBefore_.bind(2, static_cast<int64_t>(count));
  return runsOf(selectRunsBefore_);
}

void TrendSpill::clear() { db_.exec("DELETE FROM block; DELETE FROM run"); }
