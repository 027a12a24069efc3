#include "portLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

namespace {

// In the order QtSerialPort looks at them.
constexpr const char* lockDirectories[] = {"/var/lock", "/etc/locks",        "/var/spool/locks", "/var/spool/uucp",
                                           "/tmp",      "/var/tmp",          "/var/lock/lockdev", "/run/lock",
                                           "/dev/shm"};

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program running as `pid`, by its executable's name; empty when it cannot be told.
std::string programOf(pid_t pid) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  return baseName(std::string(target, static_cast<std::size_t>(n)));
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The process that holds the lock at `path`, or 0 when the lock is stale (its process has
// ended, or its id belongs to another program now) or unreadable.
pid_t liveOwner(const std::string& path) {
  std::ifstream in(path);
  std::string pidLine, program, host;
  if (!std::getline(in, pidLine)) return 0;
  std::getline(in, program);
  std::getline(in, host);
  char* end = nullptr;
  const long pid = std::strtol(pidLine.c_str(), &end, 10);
  if (end == pidLine.c_str() || pid <= 0) return 0;
  // Another host's lock (a shared lock directory) cannot be checked: it holds.
  if (!host.empty() && host != hostName()) return static_cast<pid_t>(pid);
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
  const std::string running = programOf(static_cast<pid_t>(pid));
  if (!running.empty() && !program.empty() && running != baseName(program)) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

PortLock::~PortLock() { release(); }

std::string PortLock::pathFor(const std::string& device) {
  std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
  for (char& c : name)
    if (c == '/') c = '_';
  for (const char* dir : lockDirectories) {
    const std::string path = std::string(dir) + "/LCK.." + name;
    if (::access(dir, R_OK) != 0) continue;
    if (::access(path.c_str(), F_OK) == 0 || ::access(dir, W_OK) == 0) return path;
  }
  return {};
}

bool PortLock::claim(const std::string& device, std::string& why) {
  release();
  const std::string path = pathFor(device);
  if (path.empty()) {
    why = "no lock directory can be written";
    return false;
  }
  const std::string contents = std::to_string(::getpid()) + '\n' + programOf(::getpid()) + '\n' + hostName() + '\n';
  // Twice at most: once more after a stale lock is taken away.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX | LOCK_NB);
      if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
      }
      fd_ = fd;
      path_ = path;
      return true;
    }
    if (errno != EEXIST) {
      why = "cannot create " + path + ": " + std::strerror(errno);
      return false;
    }
    if (const pid_t owner = liveOwner(path)) {
      why = "in use by process " + std::to_string(owner) + " (" + path + ")";
      return false;
    }
    ::unlink(path.c_str());
  }
  why = "in use (" + path + ")";
  return false;
}

void PortLock::release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}
