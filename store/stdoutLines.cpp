#include "stdoutLines.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace stdoutLines {
namespace {

std::mutex mutex;
uint64_t droppedLines = 0;
std::string unfinished;  // the rest of a line the reader took only part of

// A descriptor of its own for a pipe or terminal on standard output, opened non-blocking:
// O_NONBLOCK on descriptor 1 itself would change the open file that the shell and other
// programs share.
struct Reopened {
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
};
Reopened reopened;

enum class Kind { Plain, Socket, Stream, Gone };

Kind kindOfStdout(struct stat& st) {
  if (::fstat(STDOUT_FILENO, &st) != 0) return Kind::Gone;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Kind::Plain;
  if (S_ISSOCK(st.st_mode)) return Kind::Socket;
  return Kind::Stream;
}

// -1 when no non-blocking descriptor could be had.
int streamFd(const struct stat& st) {
  if (reopened.fd >= 0 && reopened.dev == st.st_dev && reopened.ino == st.st_ino) return reopened.fd;
  if (reopened.fd >= 0) ::close(reopened.fd);
  reopened = {st.st_dev, st.st_ino, ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  return reopened.fd;
}

// Bytes written without waiting, or -1.
ssize_t writeNow(std::string_view bytes) {
  struct stat st {};
  switch (kindOfStdout(st)) {
    case Kind::Gone:
      return -1;
    case Kind::Plain:
      return ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    case Kind::Socket:
      return ::send(STDOUT_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::Stream:
      break;
  }
  if (const int fd = streamFd(st); fd >= 0) return ::write(fd, bytes.data(), bytes.size());
  // No descriptor of our own: a line shorter than the pipe's atomic size goes into a pipe
  // that has room for it without waiting.
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return -1;
  return ::write(STDOUT_FILENO, bytes.data(), bytes.size());
}

// True when nothing of an earlier line is left to write.
bool finishEarlier() {
  if (unfinished.empty()) return true;
  const ssize_t n = writeNow(unfinished);
  if (n > 0) unfinished.erase(0, static_cast<std::size_t>(n));
  return unfinished.empty();
}

void sayDrops() {
  if (droppedLines == 0) return;
  const std::string text = std::string(program_invocation_short_name) + ": " + std::to_string(droppedLines) +
                           (droppedLines == 1 ? " line" : " lines") +
                           " of standard output dropped while it was not being read\n";
  droppedLines = 0;
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

bool write(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(mutex);
  if (!finishEarlier()) {
    ++droppedLines;
    return false;
  }
  const ssize_t n = writeNow(text);
  if (n <= 0) {
    ++droppedLines;
    return false;
  }
  // A reader that took part of the line gets the rest first, so that no line is torn.
  if (static_cast<std::size_t>(n) < text.size()) unfinished = text.substr(static_cast<std::size_t>(n));
  sayDrops();
  return true;
}

void reportDrops() {
  std::lock_guard lock(mutex);
  finishEarlier();
  sayDrops();
}

}  // namespace stdoutLines
