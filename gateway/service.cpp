#include "service.h"

#include <systemd/sd-daemon.h>

namespace service {

void ready(const std::string& status) { sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()); }

void reloading() { sd_notify(0, "RELOADING=1\nSTATUS=reading the configuration again"); }

void stopping() { sd_notify(0, "STOPPING=1\nSTATUS=writing the last readings"); }

int64_t watchdogPeriodMs() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  return static_cast<int64_t>(usec / 2000);
}

void alive() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace service
