// Which readings of one meter are settled (acknowledged by the broker, refused by the client
// library, or numbers never used) and which of them still wait to be marked in the database
// (plain C++, no I/O).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class Ledger {
 public:
  // A run of seq settled and not yet marked, and what the readings' published column becomes.
  struct Mark {
    uint64_t first, last;
    int published;
  };

  // Every reading up to `seq` is settled, and nothing beyond it.
  void restart(uint64_t seq) {
    publishedSeq_ = seq;
    ahead_.clear();
  }
  // first..last settled, to be marked `published`; joins the last mark when it follows it
  // with the same value.
  void settle(uint64_t first, uint64_t last, int published);
  // first..last settled without a mark (numbers the database never held).
  void settleRun(uint64_t first, uint64_t last);
  // Every reading up to here is settled.
  uint64_t publishedSeq() const { return publishedSeq_; }
  // Settled runs beyond publishedSeq() (first -> last, disjoint, not adjacent).
  const std::map<uint64_t, uint64_t>& ahead() const { return ahead_; }
  const std::vector<Mark>& marks() const { return marks_; }
  void clearMarks() { marks_.clear(); }

 private:
  uint64_t publishedSeq_ = 0;
  std::map<uint64_t, uint64_t> ahead_;
  std::vector<Mark> marks_;
};
