// A meter's serial line on the PC (plain C++, POSIX): what names a line (a device path, or
// sim:NAME for a simulated meter), its settings (115200 baud, 8N1, no flow control) asked for
// one by one and each refusal named, the start byte, and bytes read without waiting. The
// line of acgate, accal and the calibration session; acdesk's COM opens through QtSerialPort
// but takes the names, the settings' texts and the start byte from here.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "portLock.h"

// ---- What names a line ----------------------------------------------------------------------

// NAME of sim:NAME; nullopt for anything else (a device path).
std::optional<std::string> simulatedName(std::string_view port);
// sim:NAME.
std::string simulatedPort(std::string_view name);

// The device a port names: the path itself, or the device of the simulated meter published
// as NAME. False, with a sentence that names the port in `error`, when NAME is not published
// by a running simulator.
bool resolvePort(const std::string& port, std::string& device, std::string& error);

// Why `device` is not to be opened although it is there: "the simulated meter has gone" for
// a published link whose simulator has ended (it may lead into another program's pty by
// now); empty otherwise.
std::string deviceProblem(const std::string& device);

// ---- The line's settings -----------------------------------------------------------------

inline constexpr int32_t lineBaudRate = 115200;

// The settings in the order they are asked for.
enum class LineSetting { bitRate, dataBits, parity, stopBits, flowControl };
inline constexpr LineSetting lineSettings[] = {LineSetting::bitRate, LineSetting::dataBits, LineSetting::parity,
                                               LineSetting::stopBits, LineSetting::flowControl};

// "the bit rate 115200", "8 data bits", "no parity", "one stop bit", "no flow control".
std::string settingText(LineSetting setting, int32_t baudRate = lineBaudRate);
// "the line refuses the bit rate 115200: Invalid argument".
std::string refusedText(LineSetting setting, int32_t baudRate, const std::string& reason);

// ---- The line ---------------------------------------------------------------------------

// How an open claims the port. exclusive: as QtSerialPort's opens claim it, by its lock file
// (PortLock) and the terminal's exclusive mode (TIOCEXCL, which privileged openers pass):
// acgate's lines, so that acdesk and acgate keep off each other's. none: neither (the
// calibration session's line).
enum class LineClaim { none, exclusive };

class MeterLine {
 public:
  MeterLine() = default;
  ~MeterLine();
  MeterLine(const MeterLine&) = delete;
  MeterLine& operator=(const MeterLine&) = delete;

  // Opens `port` (a device path or sim:NAME) at the line's settings. False, with a sentence
  // that names what failed in `error`: "cannot open DEVICE: WHY" (WHY as openDevice gives it),
  // or the simulated meter that is not there.
  bool open(const std::string& port, std::string& error, LineClaim claim = LineClaim::none);
  // Opens `device` (a path) raw, non-blocking, claimed as `claim` says, at the line's settings,
  // each asked for and checked. False, with `why` (the system's reason, "not a serial port:
  // ..." or refusedText, or why the lock was not had), when it cannot be opened, is no serial
  // line, refuses a setting or is claimed by another process; it is then closed again.
  bool openDevice(const std::string& device, std::string& why, LineClaim claim = LineClaim::none);
  // Back to the settings it had before the open, and closed.
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // The descriptor to watch, -1 while closed.
  int fd() const { return fd_; }
  const std::string& device() const { return device_; }

  // Drops what arrived before now and is not read yet.
  void dropInput();
  // Writes all of `data`, waiting up to waitMs while the line takes no more. False, with the
  // reason in `why`, when it could not.
  bool send(const uint8_t* data, std::size_t size, int waitMs, std::string& why);
  // The start byte that switches the meter's frames on, waiting up to half a second for it
  // to leave.
  bool sendStartByte(std::string& why);
  // What the line holds now, never waiting: as read(2) (0 when there is nothing, and when the
  // other end hung up; -1 with errno set on a failure, EAGAIN among them).
  ssize_t readNow(uint8_t* into, std::size_t size);

 private:
  int fd_ = -1;
  std::string device_;
  termios before_{};  // the settings found at the open, put back at the close
  PortLock lock_;     // held while open, when the open claimed the port
};
