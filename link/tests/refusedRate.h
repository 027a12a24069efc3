// A line that refuses 115200 baud when told to, from the system call itself: the test program's
// tcsetattr stands in for the C library's. Include it in one source file of a test program.
#pragma once

#include <dlfcn.h>
#include <termios.h>

#include <cerrno>

namespace {
bool refuse115200 = false;
}

extern "C" int tcsetattr(int fd, int action, const struct termios* t) {
  using Real = int (*)(int, int, const struct termios*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
  if (refuse115200 && cfgetospeed(t) == B115200) {
    errno = EINVAL;
    return -1;
  }
  return real(fd, action, t);
}
