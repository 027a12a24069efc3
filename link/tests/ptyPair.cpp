#include "ptyPair.h"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

Pty::Pty() {
  char name[128] = {};
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  path_ = QString::fromLocal8Bit(name);
}

Pty::~Pty() { close(); }

void Pty::write(const QByteArray& bytes) {
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(master_, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to pty failed");
    p += n;
    left -= n;
  }
}

QByteArray Pty::read(int firstMs, int quietMs) {
  QByteArray got;
  int wait = firstMs;
  for (;;) {
    pollfd pfd{master_, POLLIN, 0};
    if (poll(&pfd, 1, wait) <= 0 || (pfd.revents & POLLIN) == 0) return got;
    char buf[256];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<int>(n));
    wait = quietMs;
  }
}

int Pty::unread() const {
  int n = 0;
  if (slave_ < 0 || ioctl(slave_, FIONREAD, &n) != 0) return -1;
  return n;
}

void Pty::close() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}
