#include "stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace acfront_sim::stop {

namespace {

volatile sig_atomic_t gRequested = 0;
int gPipe[2] = {-1, -1};

void onSignal(int) {
  gRequested = 1;
  const char wake = 1;
  // Non-blocking: a full pipe already wakes every waiter.
  [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &wake, 1);
}

}  // namespace

bool install() {
  if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);  // no SA_RESTART: a blocked call returns with EINTR
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

bool requested() { return gRequested != 0; }

int fd() { return gPipe[0]; }

}  // namespace acfront_sim::stop
