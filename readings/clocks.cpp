#include "clocks.h"

#include <chrono>

namespace {
template <typename C>
int64_t msSinceEpoch() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(C::now().time_since_epoch()).count();
}
}  // namespace

int64_t monotonicMs() { return msSinceEpoch<std::chrono::steady_clock>(); }

int64_t wallClockMs() { return msSinceEpoch<std::chrono::system_clock>(); }
