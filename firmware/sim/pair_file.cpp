#include "pair_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stop_request.h"

namespace acfront_sim {

bool sameFile(const struct stat& a, const struct stat& b) {
  const bool kind = S_ISREG(a.st_mode) || S_ISFIFO(a.st_mode) || S_ISSOCK(a.st_mode);
  return kind && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

PairFile::~PairFile() {
  if (fd_ > 0) ::close(fd_);
}

bool PairFile::open(const std::string& path, std::string& error) {
  path_ = path == "-" ? "standard input" : path;
  struct stat in {};
  const bool haveInput = ::fstat(STDIN_FILENO, &in) == 0;
  if (path == "-" || path == "/dev/stdin" || path == "/proc/self/fd/0" || path == "/dev/fd/0") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  if (::fstat(fd_, &identity_) != 0) {
    error = "cannot read " + path_ + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(identity_.st_mode)) {
    error = "cannot read samples from " + path_ + ": it is a directory";
    return false;
  }
  // Another name of standard input: read there, and nowhere else.
  if (fd_ != STDIN_FILENO && haveInput && sameFile(identity_, in)) {
    ::close(fd_);
    fd_ = STDIN_FILENO;
  }
  return true;
}

bool PairFile::fill() {
  const std::size_t rest = fill_ - pos_;
  std::memmove(buffer_, buffer_ + pos_, rest);
  fill_ = rest;
  pos_ = 0;
  while (!ended_ && fill_ < 4) {
    // A slow pipe is waited for here, where a stop request is seen too.
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop::fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      error_ = "cannot read samples from " + path_ + ": " + std::strerror(errno);
      return false;
    }
    if (stop::requested()) return false;
    if (p[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buffer_ + fill_, sizeof buffer_ - fill_);
    if (n > 0) {
      fill_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      ended_ = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      error_ = "cannot read samples from " + path_ + ": " + std::strerror(errno);
      return false;
    }
  }
  if (fill_ < 4) {
    if (fill_ != 0) error_ = path_ + ": the last pair is incomplete (" + std::to_string(fill_) + " of 4 bytes)";
    return false;
  }
  return true;
}

bool PairFile::next(uint16_t& mem0, uint16_t& mem1) {
  if (pos_ + 4 > fill_ && !fill()) return false;
  const uint8_t* p = buffer_ + pos_;
  mem0 = static_cast<uint16_t>(p[0] | (p[1] << 8));
  mem1 = static_cast<uint16_t>(p[2] | (p[3] << 8));
  pos_ += 4;
  return true;
}

}  // namespace acfront_sim
