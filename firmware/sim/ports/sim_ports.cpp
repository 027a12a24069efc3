#include "sim_ports.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "meterName.h"

namespace sim_ports {

namespace {

std::string errorText() { return std::strerror(errno); }

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lockFileOf(const std::string& dir, const std::string& name) { return dir + "/." + name + ".lock"; }

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

enum class Holder { NoLockFile, Held, Free };

// Who has the name of `lockFile`. Anything that cannot be asked counts as held, so that a
// meter is never hidden on a guess.
Holder holderOf(const std::string& lockFile) {
  const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Holder::NoLockFile : Holder::Held;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;  // the whole file
  const bool asked = ::fcntl(fd, F_OFD_GETLK, &probe) == 0;
  ::close(fd);
  if (!asked) return Holder::Held;
  return probe.l_type == F_UNLCK ? Holder::Free : Holder::Held;
}

// The target of a link, made absolute; empty when it cannot be read.
std::string targetOf(const std::string& link) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  std::string target(buffer, static_cast<std::size_t>(n));
  if (target[0] != '/') target = parentOf(link) + "/" + target;
  return target;
}

// mkdir -p, mode 0700 for the parts it creates.
bool makeDirectories(const std::string& path, std::string& error) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + partial + ": " + errorText();
      return false;
    }
  }
  return true;
}

// Name and link of `name` in a directory already found trustworthy, and its state.
Lookup inspect(const std::string& dir, const std::string& name) {
  Lookup l;
  l.meter.name = name;
  l.meter.link = linkPath(dir, name);
  if (const std::string problem = nameProblem(name); !problem.empty()) {
    l.reason = "no meter can be published as " + quoted(name) + ": " + problem;
    return l;
  }
  struct stat st {};
  if (::lstat(l.meter.link.c_str(), &st) != 0) {
    l.reason = "no simulated meter " + quoted(name) + " is published in " + dir;
    return l;
  }
  if (!S_ISLNK(st.st_mode)) {
    l.reason = l.meter.link + " is not the link of a simulated meter";
    return l;
  }
  l.meter.device = targetOf(l.meter.link);
  if (holderOf(lockFileOf(dir, name)) == Holder::Free) {
    l.state = State::Ended;
    l.reason = "the simulated meter " + quoted(name) + " has ended: its run was killed and left " + l.meter.link +
               " behind";
    return l;
  }
  if (::stat(l.meter.link.c_str(), &st) != 0) {
    l.state = State::Dangling;
    l.reason = "the link of the simulated meter " + quoted(name) + " leads to " + l.meter.device +
               ", which is not there";
    return l;
  }
  l.state = State::Live;
  return l;
}

}  // namespace

std::string directoryFor(const std::string& runtimeDir) {
  if (!runtimeDir.empty() && runtimeDir[0] == '/') return runtimeDir + "/acfront/ports";
  return "/tmp/acfront-" + std::to_string(::getuid()) + "/ports";
}

std::string directory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return directoryFor(runtime != nullptr ? runtime : "");
}

std::string linkPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

std::string nameProblem(const std::string& name) {
  if (std::string problem = meter_name::problem(name); !problem.empty()) return problem;
  if (name[0] == '.') return "the name starts with '.'";
  return {};
}

std::string directoryProblem(const std::string& dir) {
  // The directory and the one holding it: whoever may write into either could swap the links.
  for (const std::string& path : {dir, parentOf(dir)}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return path + ": " + errorText();
    if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
    if (st.st_uid != ::geteuid()) return path + " belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " can be written by other users";
  }
  return {};
}

std::vector<Meter> published(const std::string& dir) {
  std::vector<Meter> meters;
  if (!directoryProblem(dir).empty()) return meters;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return meters;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Lookup l = inspect(dir, name);
    if (l.state == State::Live) meters.push_back(std::move(l.meter));
  }
  return meters;
}

Lookup resolve(const std::string& name, const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    Lookup l;
    l.meter = {name, linkPath(dir, name), {}};
    l.reason = "no simulated meter " + quoted(name) + " is published: " + dir + " does not exist";
    return l;
  }
  if (const std::string problem = directoryProblem(dir); !problem.empty()) {
    Lookup l;
    l.meter = {name, linkPath(dir, name), {}};
    l.reason = "simulated meters are not looked up in " + dir + ": " + problem;
    return l;
  }
  return inspect(dir, name);
}

bool simulatorEnded(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return holderOf(lockFileOf(parentOf(path), baseNameOf(path))) == Holder::Free;
}

Publication::~Publication() { withdraw(); }

bool Publication::publish(const std::string& name, const std::string& device, std::string& error,
                          const std::string& dir) {
  if (isPublished() && link_ == linkPath(dir, name)) return pointLink(dir, name, device, error);
  withdraw();
  if (const std::string problem = nameProblem(name); !problem.empty()) {
    error = "cannot publish " + quoted(name) + ": " + problem;
    return false;
  }
  if (!makeDirectories(dir, error)) return false;
  if (const std::string problem = directoryProblem(dir); !problem.empty()) {
    error = "cannot publish in " + dir + ": " + problem;
    return false;
  }
  const std::string lockFile = lockFileOf(dir, name);

  int fd = -1;
  // A holder removes its lock file before it lets the lock go, so a lock taken on a file that
  // is no longer the one under that name holds nothing: take it again.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = "cannot create " + lockFile + ": " + errorText();
      return false;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
      const int e = errno;
      ::close(fd);
      error = e == EAGAIN || e == EACCES
                  ? "the name " + quoted(name) + " is in use by a running simulator (" + linkPath(dir, name) + ")"
                  : "cannot lock " + lockFile + ": " + std::strerror(e);
      return false;
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(lockFile.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    error = "cannot hold " + lockFile + ": it keeps being replaced";
    return false;
  }
  // On failure the lock file stays, so that a link of a killed run is still known to be stale.
  if (!pointLink(dir, name, device, error)) {
    ::close(fd);
    return false;
  }
  lock_ = fd;
  link_ = linkPath(dir, name);
  lockFile_ = lockFile;
  return true;
}

bool Publication::pointLink(const std::string& dir, const std::string& name, const std::string& device,
                            std::string& error) {
  const std::string link = linkPath(dir, name);
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = "cannot publish " + link + ": it is there and is not a link";
    return false;
  }
  // Made under a private name and renamed over the old one.
  const std::string fresh = dir + "/." + name + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(device.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
    error = "cannot publish " + link + ": " + errorText();
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

void Publication::withdraw() {
  if (lock_ < 0) return;
  // The link first: while it is there, its lock file must be too.
  if (::unlink(link_.c_str()) == 0 || errno == ENOENT) ::unlink(lockFile_.c_str());
  ::close(lock_);
  lock_ = -1;
  link_.clear();
  lockFile_.clear();
}

}  // namespace sim_ports
