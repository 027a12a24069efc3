// acgate as a systemd service (Type=notify): readiness, reloads, the stop and the watchdog,
// through libsystemd. Outside systemd (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace service {

// Started: every meter added, the database open. `status` shows in `systemctl status`.
void ready(const std::string& status);
void reloading();
void stopping();
// How often alive() must be called: half the watchdog's time, in ms; 0 when there is none.
int64_t watchdogPeriodMs();
void alive();

}  // namespace service
