#include "meterLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clocks.h"
#include "frame.h"
#include "sim_ports.h"

namespace {

constexpr std::string_view simPrefix = "sim:";
constexpr int startByteWaitMs = 500;

std::string systemError() { return std::strerror(errno); }

// `tio` with one more setting applied.
void apply(LineSetting setting, termios& tio) {
  switch (setting) {
    case LineSetting::bitRate:
      ::cfsetispeed(&tio, B115200);
      ::cfsetospeed(&tio, B115200);
      break;
    case LineSetting::dataBits:
      tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8;
      break;
    case LineSetting::parity:
      tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
      tio.c_iflag &= ~static_cast<tcflag_t>(INPCK | PARMRK);
      break;
    case LineSetting::stopBits:
      tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
      break;
    case LineSetting::flowControl:
      tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
      tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
      break;
  }
}

}  // namespace

std::optional<std::string> simulatedName(std::string_view port) {
  if (port.substr(0, simPrefix.size()) != simPrefix) return std::nullopt;
  return std::string(port.substr(simPrefix.size()));
}

std::string simulatedPort(std::string_view name) { return std::string(simPrefix) + std::string(name); }

bool resolvePort(const std::string& port, std::string& device, std::string& error) {
  const std::optional<std::string> name = simulatedName(port);
  if (!name) {
    device = port;
    return true;
  }
  const sim_ports::Lookup found = sim_ports::resolve(*name);
  if (found.state != sim_ports::State::Live) {
    error = port + ": " + found.reason;
    return false;
  }
  device = found.meter.device;
  return true;
}

std::string deviceProblem(const std::string& device) {
  return sim_ports::simulatorEnded(device) ? "the simulated meter has gone" : std::string();
}

std::string settingText(LineSetting setting, int32_t baudRate) {
  switch (setting) {
    case LineSetting::bitRate: return "the bit rate " + std::to_string(baudRate);
    case LineSetting::dataBits: return "8 data bits";
    case LineSetting::parity: return "no parity";
    case LineSetting::stopBits: return "one stop bit";
    case LineSetting::flowControl: return "no flow control";
  }
  return {};
}

std::string refusedText(LineSetting setting, int32_t baudRate, const std::string& reason) {
  return "the line refuses " + settingText(setting, baudRate) + ": " + reason;
}

MeterLine::~MeterLine() { close(); }

bool MeterLine::open(const std::string& port, std::string& error, LineClaim claim) {
  close();
  std::string device;
  if (!resolvePort(port, device, error)) return false;
  std::string why;
  if (openDevice(device, why, claim)) return true;
  error = "cannot open " + device + ": " + why;
  return false;
}

bool MeterLine::openDevice(const std::string& device, std::string& why, LineClaim claim) {
  close();
  why = deviceProblem(device);
  if (!why.empty()) return false;
  if (claim == LineClaim::exclusive && !lock_.claim(device, why)) return false;
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = systemError();
    lock_.release();
    return false;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    why = "not a serial port: " + systemError();
    ::close(fd);
    lock_.release();
    return false;
  }
  before_ = tio;
  // Another opener of the line (one that is not privileged) is refused while it is open.
  if (claim == LineClaim::exclusive) ::ioctl(fd, TIOCEXCL);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    why = "not a serial port: " + systemError();
    ::close(fd);
    lock_.release();
    return false;
  }
  // A line that refuses a setting would be read at its old one (a rate it had, 7 bits): that
  // is a failed open, with the setting and the system's reason.
  for (const LineSetting setting : lineSettings) {
    apply(setting, tio);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
      why = refusedText(setting, lineBaudRate, systemError());
      ::tcsetattr(fd, TCSANOW, &before_);
      ::close(fd);
      lock_.release();
      return false;
    }
  }
  fd_ = fd;
  device_ = device;
  why.clear();
  return true;
}

void MeterLine::close() {
  if (fd_ < 0) return;
  ::tcsetattr(fd_, TCSANOW, &before_);
  if (lock_.held()) ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
  lock_.release();
}

void MeterLine::dropInput() {
  if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

bool MeterLine::send(const uint8_t* data, std::size_t size, int waitMs, std::string& why) {
  if (fd_ < 0) {
    why = "the port is not open";
    return false;
  }
  const int64_t deadline = monotonicMs() + waitMs;
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && monotonicMs() < deadline) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    why = n < 0 ? systemError() : std::string("nothing written");
    return false;
  }
  return true;
}

bool MeterLine::sendStartByte(std::string& why) {
  const uint8_t b = startByte;
  return send(&b, 1, startByteWaitMs, why);
}

ssize_t MeterLine::readNow(uint8_t* into, std::size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return ::read(fd_, into, size);
}
