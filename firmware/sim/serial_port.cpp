#include "serial_port.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stop_request.h"

namespace acfront_sim {

PtyPort::~PtyPort() { close(); }

bool PtyPort::open(const std::string& name, std::string& error) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* slave = ::ptsname(master_);
  if (slave == nullptr) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  device_ = slave;

  // Raw bytes both ways, at the line's nominal rate.
  termios t{};
  if (::tcgetattr(master_, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    ::tcsetattr(master_, TCSANOW, &t);
  }
  // Until a first open of the slave the master cannot tell that nobody listens; one open
  // and close puts it into the hung-up state that a later open of the PC side clears.
  const int probe = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (probe >= 0) ::close(probe);

  return publication_.publish(name, device_, error);
}

void PtyPort::close() {
  publication_.withdraw();
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

bool PtyPort::connected() {
  pollfd p{master_, 0, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & POLLHUP) == 0;
}

std::size_t PtyPort::read(uint8_t* buffer, std::size_t size) {
  const ssize_t n = ::read(master_, buffer, size);
  return n > 0 ? static_cast<std::size_t>(n) : 0;  // EAGAIN, or EIO while nobody is connected
}

bool PtyPort::waitWritable() {
  pollfd p[2] = {{master_, POLLOUT, 0}, {stop::fd(), POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  if (p[1].revents != 0) return false;
  return (p[0].revents & POLLHUP) == 0 && (p[0].revents & POLLOUT) != 0;
}

void PtyPort::waitUntilClosed() {
  constexpr int pollMs = 50;  // how soon a hang-up is noticed
  while (!stop::requested() && connected()) {
    pollfd p[2] = {{master_, 0, 0}, {stop::fd(), POLLIN, 0}};
    ::poll(p, 2, pollMs);
  }
}

bool PtyPort::write(const uint8_t* data, std::size_t size) {
  if (!connected()) {  // the line into the void
    lost_ += size;
    return true;
  }
  while (size > 0) {
    const ssize_t n = ::write(master_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && backPressure_ && waitWritable()) continue;
      lost_ += size;
      return true;  // nobody reads (buffer full) or the PC side just closed: bytes lost
    }
    sent(data, static_cast<std::size_t>(n));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t StdioPort::read(uint8_t* buffer, std::size_t size) {
  if (!inputOpen_) return 0;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return 0;
  if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return 0;
  const ssize_t n = ::read(STDIN_FILENO, buffer, size);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n < 0) error_ = std::string("reading standard input: ") + std::strerror(errno);
  inputOpen_ = false;  // end of input
  return 0;
}

bool StdioPort::write(const uint8_t* data, std::size_t size) {
  while (size > 0) {
    // Waits here rather than in write(), so that a stop request is seen however full the
    // reader's pipe is; at most PIPE_BUF bytes then go into a pipe without blocking.
    pollfd p[2] = {{STDOUT_FILENO, POLLOUT, 0}, {stop::fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      error_ = std::string("waiting for standard output: ") + std::strerror(errno);
      return false;
    }
    if (stop::requested()) return false;
    if (p[0].revents == 0) continue;
    const ssize_t n = ::write(STDOUT_FILENO, data, std::min<std::size_t>(size, PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = std::string("writing standard output: ") + std::strerror(errno);
      return false;
    }
    sent(data, static_cast<std::size_t>(n));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace acfront_sim
