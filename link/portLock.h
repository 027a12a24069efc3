// The lock file that claims a serial port for one process (plain C++, POSIX), in the form
// QtSerialPort takes and honours: LCK..NAME in the first lock directory that can be used
// (/var/lock on Linux), NAME the device path without /dev/ with '/' as '_', the file holding
// the owner's process id, program name and host name, one a line. A lock whose process has
// ended, or whose id now belongs to another program, is stale and taken over. So acgate's
// MeterLine and acdesk's COM keep off each other's line, also when the system would let both
// open it.
#pragma once

#include <string>

class PortLock {
 public:
  PortLock() = default;
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  // Claims `device`. False, with the reason in `why`, when another live process holds it or
  // no lock directory can be used.
  bool claim(const std::string& device, std::string& why);
  // Gives the claim up (also done by the destructor).
  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Where the lock of `device` is: empty when no lock directory can be used.
  static std::string pathFor(const std::string& device);

 private:
  int fd_ = -1;
  std::string path_;
};
