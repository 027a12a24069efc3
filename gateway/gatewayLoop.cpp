// The one thread's epoll loop: the serial lines, the MQTT clients' events, the signals and
// the timers of commits, syncs, intervals, status and the watchdog.
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>

#include "clocks.h"
#include "gatewayMeter.h"
#include "service.h"

namespace {

constexpr int64_t simScanMs = 1000;

}  // namespace

void Gateway::run(int signalFd) {
  const int stopFd = signalFd;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = stopTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, stopFd, &ev);
  if (options_.allSim) nextScanMs_ = monotonicMs() + simScanMs;

  epoll_event ready[64];
  // The watchdog hears from this loop itself: a loop that hangs is restarted.
  const int64_t watchdogMs = service::watchdogPeriodMs();
  int64_t nextAliveMs = watchdogMs > 0 ? monotonicMs() : INT64_MAX;
  int64_t nextTick = INT64_MIN;  // of the meters; recomputed after every pass over them
  int64_t lingerUntil = 0;
  for (;;) {
    if (const int64_t wait = lingerUntil - monotonicMs(); wait > 0) {
      const timespec pause{0, static_cast<long>(wait) * 1000000};
      nanosleep(&pause, nullptr);
    }
    int64_t sinksNext = INT64_MAX;
    for (const auto& sink : sinks_) sinksNext = std::min(sinksNext, sink->nextTickMs());
    const int64_t next = std::min({commitAtMs_, nextScanMs_, syncAtMs_, sinksNext, statusAtMs_, nextAliveMs,
                                   nextTick == INT64_MIN ? 0 : nextTick});
    const int64_t now = monotonicMs();
    const int timeout = next == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(next - now, 0, 60000));
    const int n = epoll_wait(epoll_, ready, 64, timeout);
    const int64_t at = monotonicMs();
    bool lines = false;
    std::size_t largest = 0;  // bytes of the biggest read of this pass
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = ready[i].data.u64;
      if (tag == stopTag) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, stopFd, nullptr);
        return;
      }
      if (tag >= firstSinkTag) {
        Sink& sink = *sinks_[tag - firstSinkTag];
        sink.drain();
        if (sink.reportChanged()) statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
        continue;
      }
      Meter& m = *meters_[tag - firstMeterTag];
      lines = true;
      largest = std::max(largest, m.link->readable(at, (ready[i].events & (EPOLLHUP | EPOLLERR)) != 0));
      watch(m);
      nextTick = std::min(nextTick, m.link->nextTickMs());  // a partial frame brings it closer
    }
    const int64_t later = monotonicMs();
    if (later >= nextTick) {
      nextTick = INT64_MAX;
      for (const auto& m : meters_) {
        if (m->removed) continue;
        if (m->link->nextTickMs() <= later) {
          m->link->tick(later);
          watch(*m);
        }
        nextTick = std::min(nextTick, m->link->nextTickMs());
      }
    }
    if (later >= nextScanMs_) {
      scanSimulators();
      nextScanMs_ = later + simScanMs;
      nextTick = INT64_MIN;  // a new meter has its own
    }
    if (later >= commitAtMs_) {
      commitAtMs_ = INT64_MAX;
      if (!commit()) commitAtMs_ = later + retryMs;
    }
    if (later >= syncAtMs_) syncToDisk();
    for (const auto& sink : sinks_) {
      if (later >= sink->nextTickMs()) sink->tick();
    }
    if (later >= statusAtMs_) publishStatus();
    if (later >= nextAliveMs) {
      service::alive();
      nextAliveMs = later + watchdogMs;
    }
    // Lines that bring a frame now and then are read together: the next pass waits a little,
    // and its frames share a wake-up, a commit and a hand-over to the broker's client. A line
    // that streams is read again at once.
    lingerUntil = lines && largest < streamingBytes ? at + coalescing() : 0;
  }
}

// Keeps the epoll set in step with the meter's line, which changes when it is reopened.
void Gateway::watch(Meter& m) {
  const int fd = m.link->fd();
  if (fd == m.watchedFd) return;
  if (m.watchedFd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, m.watchedFd, nullptr);
  m.watchedFd = fd;
  if (fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = firstMeterTag + m.index;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void Gateway::onReading(Meter& m, const meterData& frame, int64_t wallMs) {
  if (stopping_ || m.removed) return;
  meterData values = frame;
  if (m.entry.reversed) {
    values.Pactive = -values.Pactive;
    values.Preactive = -values.Preactive;
  }
  m.energy.add(values);
  if (rows_.size() >= maxHeldReadings) {
    // The database has failed for a long while: the reading is not kept, its energy is.
    if (notKept_++ == 0) {
      log_("database: " + std::to_string(maxHeldReadings) + " readings held in memory, the most it keeps; newer "
           "readings are not kept (their energy goes on in the totals) until the database takes them");
    }
    return;
  }
  ++m.sinceSync;
  ++readingsSinceStatus_;
  rows_.push_back({m.id, makeReading(++m.lastSeq, utcTime(wallMs), values, m.energy.totals())});
  rowMeters_.push_back(&m);
  // With the readings of the next commitGroupMs; at once when a commit's worth waits (a fast
  // line), unless the database fails and the next try is due anyway.
  scheduleCommit(rows_.size() >= commitChunkRows && writeTrouble_.code == 0 ? 0 : commitGroupMs);
}

void Gateway::scheduleCommit(int64_t withinMs) { commitAtMs_ = std::min(commitAtMs_, monotonicMs() + withinMs); }

int64_t Gateway::coalescing() const {
  if (options_.allSim && options_.interval == 0) return coalesceMs;
  for (const auto& m : meters_) {
    if (!m->removed && options_.intervalOf(m->entry) == 0) return coalesceMs;
  }
  return intervalCoalesceMs;
}
