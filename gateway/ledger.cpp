#include "ledger.h"

#include <algorithm>
#include <iterator>

namespace {

// Adds the run first..last to `runs` (first -> last, disjoint, not adjacent), merging.
void addRun(std::map<uint64_t, uint64_t>& runs, uint64_t first, uint64_t last) {
  auto next = runs.upper_bound(first);
  if (next != runs.begin()) {
    const auto before = std::prev(next);
    if (before->second + 1 >= first) {
      first = before->first;
      last = std::max(last, before->second);
      runs.erase(before);
    }
  }
  while (next != runs.end() && next->first <= last + 1) {
    last = std::max(last, next->second);
    next = runs.erase(next);
  }
  runs.emplace(first, last);
}

}  // namespace

void Ledger::settle(uint64_t first, uint64_t last, int published) {
  if (!marks_.empty() && marks_.back().last + 1 == first && marks_.back().published == published)
    marks_.back().last = last;
  else marks_.push_back({first, last, published});
  settleRun(first, last);
}

void Ledger::settleRun(uint64_t first, uint64_t last) {
  if (last <= publishedSeq_) return;
  if (first <= publishedSeq_ + 1) publishedSeq_ = last;
  else addRun(ahead_, first, last);
  while (!ahead_.empty() && ahead_.begin()->first <= publishedSeq_ + 1) {
    publishedSeq_ = std::max(publishedSeq_, ahead_.begin()->second);
    ahead_.erase(ahead_.begin());
  }
}
