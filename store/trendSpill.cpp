#include "trendSpill.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

static_assert(std::is_trivially_copyable_v<TrendSample>, "a block is stored as the bytes of its readings");
static_assert(std::is_trivially_copyable_v<TrendPlacing>, "and its placing as the bytes of that");

namespace {

sqlite::Database openSpill() {
  sqlite::OpenOptions options;
  options.wal = false;
  options.sync = sqlite::Sync::Off;  // nothing in it outlives the process
  sqlite::Database db("", options);
  // The pages go to the file beyond a small cache, not to memory.
  // A journal in memory: the placings of several blocks change together or not at all.
  db.exec("PRAGMA temp_store=FILE; PRAGMA cache_size=-1024; PRAGMA journal_mode=MEMORY;"
          "CREATE TABLE block (id INTEGER PRIMARY KEY, readings BLOB NOT NULL);"
          "CREATE TABLE placing (id INTEGER PRIMARY KEY, placing BLOB NOT NULL)");
  return db;
}

// The blob of row `id` that `select` (one parameter, the id) gives; empty when there is none.
std::vector<uint8_t> blobOf(sqlite::Statement& select, std::size_t id) {
  select.reset();
  select.bind(1, static_cast<int64_t>(id));
  std::vector<uint8_t> bytes = select.step() ? select.blob(0) : std::vector<uint8_t>();
  select.reset();
  return bytes;
}

}  // namespace

TrendSpill::TrendSpill()
    : db_(openSpill()),
      insert_(db_.prepare("INSERT OR REPLACE INTO block (id, readings) VALUES (?1, ?2)")),
      select_(db_.prepare("SELECT readings FROM block WHERE id = ?1")),
      insertPlacing_(db_.prepare("INSERT OR REPLACE INTO placing (id, placing) VALUES (?1, ?2)")),
      selectPlacing_(db_.prepare("SELECT placing FROM placing WHERE id = ?1")) {}

void TrendSpill::put(std::size_t block, const TrendSample* samples, std::size_t count) {
  std::vector<uint8_t> bytes(count * sizeof(TrendSample));
  std::memcpy(bytes.data(), samples, bytes.size());
  insert_.run(static_cast<int64_t>(block), bytes);
}

void TrendSpill::get(std::size_t block, TrendSample* out, std::size_t count) const {
  const std::vector<uint8_t> bytes = blobOf(select_, block);
  if (bytes.size() != count * sizeof(TrendSample)) {
    throw sqlite::Error("trend block " + std::to_string(block) + ": " + std::to_string(bytes.size()) +
                            " bytes where " + std::to_string(count * sizeof(TrendSample)) + " were kept",
                        0, 0);
  }
  std::memcpy(out, bytes.data(), bytes.size());
}

void TrendSpill::putPlacings(std::span<const std::pair<std::size_t, TrendPlacing>> placings) {
  sqlite::Transaction transaction(db_);
  std::vector<uint8_t> bytes(sizeof(TrendPlacing));
  for (const auto& [block, placing] : placings) {
    std::memcpy(bytes.data(), &placing, bytes.size());
    insertPlacing_.run(static_cast<int64_t>(block), bytes);
  }
  transaction.commit();
}

void TrendSpill::getPlacing(std::size_t block, TrendPlacing& out) const {
  const std::vector<uint8_t> bytes = blobOf(selectPlacing_, block);
  if (bytes.size() != sizeof(TrendPlacing)) {
    throw sqlite::Error("trend block " + std::to_string(block) + ": its placing is not in the spill file", 0, 0);
  }
  std::memcpy(&out, bytes.data(), bytes.size());
}

void TrendSpill::clear() { db_.exec("DELETE FROM block; DELETE FROM placing"); }
