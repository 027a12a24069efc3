// SIGINT, SIGTERM and SIGHUP ask the simulator to stop. Every wait of the program (for the
// line, for input, for the PC to close the port) also watches fd(), so that a request ends
// it at once, even when it came just before the wait began.
#pragma once

namespace acfront_sim::stop {

// Installs the handlers and ignores SIGPIPE (a write to a reader that went away fails with
// EPIPE instead). False, with errno set, when the wake-up pipe cannot be made.
bool install();

bool requested();

// Readable once a stop has been requested; -1 before install().
int fd();

}  // namespace acfront_sim::stop
