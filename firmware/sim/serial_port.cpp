#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace acfront_sim {

namespace {

// mkdir -p with mode 0700 for the parts it creates.
bool makeDirectories(const std::string& path, std::string& error) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + partial + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = path + " is not a directory";
    return false;
  }
  return true;
}

}  // namespace

std::string PtyPort::portsDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/acfront/ports";
  return "/tmp/acfront-" + std::to_string(::getuid()) + "/ports";
}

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

  const std::string dir = portsDirectory();
  if (!makeDirectories(dir, error)) return false;
  const std::string link = dir + "/" + name;
  // The name belongs to whoever holds the lock on its hidden lock file, for as long as it
  // runs; a link under a name nobody holds was left by a run that was killed. Its target
  // tells nothing: the kernel reuses pty numbers at once, for this run or any other program.
  const std::string lock = dir + "/." + name + ".lock";
  lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_ < 0) {
    error = "cannot create " + lock + ": " + std::strerror(errno);
    return false;
  }
  // A POSIX record lock, so that acdesk can ask whether the name is held (F_GETLK) without
  // taking the lock itself.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock_, F_SETLK, &whole) != 0) {
    error = "the name " + name + " is in use (" + link + ")";
    return false;
  }
  // Made under a private name and renamed over the old one, so that a reader sees either
  // link, never none.
  const std::string fresh = dir + "/." + name + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(device_.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
    error = "cannot publish " + link + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  }
  link_ = link;
  return true;
}

void PtyPort::close() {
  if (!link_.empty()) {
    ::unlink(link_.c_str());
    link_.clear();
  }
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
  // The lock file stays: removing it could let two runs lock two different files.
  if (lock_ >= 0) {
    ::close(lock_);
    lock_ = -1;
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
  pollfd p{master_, POLLOUT, 0};
  if (::poll(&p, 1, -1) <= 0) return false;  // EINTR: a signal ends the run
  return (p.revents & POLLHUP) == 0 && (p.revents & POLLOUT) != 0;
}

void PtyPort::waitUntilClosed(const volatile sig_atomic_t& stop) {
  constexpr int pollMs = 50;  // how soon a hang-up or a signal is noticed
  while (stop == 0 && connected()) {
    pollfd p{master_, 0, 0};
    ::poll(&p, 1, pollMs);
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
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) inputOpen_ = false;  // end of input
  return 0;
}

bool StdioPort::write(const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return false;  // the reader has gone
    }
    sent(data, static_cast<std::size_t>(n));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace acfront_sim
