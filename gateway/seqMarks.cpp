#include "seqMarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr const char* header = "acgate seq marks 1";

std::string osError(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Writes all of `text` to `fd`; 0 or an errno.
int writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The folder of `path` on disk (a name made, replaced or removed in it); throws with the OS's reason.
void syncFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int err = 0;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    if (::fsync(dir) != 0) err = errno;
    ::close(dir);
  }
  if (err != 0) throw std::runtime_error(osError("cannot sync " + folder, err));
}

}  // namespace

std::pair<uint64_t, uint64_t> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

SeqMarks SeqMarks::load(const std::string& path) {
  SeqMarks marks;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return marks;
    throw std::runtime_error(osError("cannot read " + path, errno));
  }
  std::string line;
  if (!std::getline(in, line) || line != header) return marks;  // not ours: nothing known
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "gateway") {
      fields >> marks.gatewayId;
    } else if (key == "run") {
      std::string state;
      fields >> state >> marks.bootId;
      marks.running = state == "running";
    } else if (key == "whole-mark") {
      marks.wholeMarkKept = true;
    } else if (key == "wal") {
      fields >> marks.walDevice >> marks.walInode;
    } else if (key == "meter") {
      uint64_t seq = 0;
      std::string id;
      if (fields >> seq && fields.get() == ' ' && std::getline(fields, id)) marks.reserved[id] = seq;
    } else if (key == "energy") {
      // Four numbers (locale-free, exact: std::to_chars), then the meter.
      EnergyTotals e;
      double* into[] = {&e.importKWh, &e.exportKWh, &e.laggingKvarh, &e.leadingKvarh};
      const char* at = line.data() + key.size();
      const char* end = line.data() + line.size();
      bool ok = true;
      for (double* v : into) {
        if (at >= end || *at != ' ') ok = false;
        if (!ok) break;
        const auto r = std::from_chars(at + 1, end, *v);
        ok = r.ec == std::errc();
        at = r.ptr;
      }
      if (ok && at < end && *at == ' ' && at + 1 < end) marks.energy[std::string(at + 1, end)] = e;
    }
  }
  return marks;
}

void SeqMarks::save(const std::string& path) const {
  std::string text = std::string(header) + '\n';
  if (!gatewayId.empty()) text += "gateway " + gatewayId + '\n';
  text += std::string("run ") + (running ? "running " : "ended ") + (bootId.empty() ? "-" : bootId) + '\n';
  text += "whole-mark\n";
  text += "wal " + std::to_string(walDevice) + ' ' + std::to_string(walInode) + '\n';
  for (const auto& [id, seq] : reserved) text += "meter " + std::to_string(seq) + ' ' + id + '\n';
  for (const auto& [id, e] : energy) {
    text += "energy";
    for (const double v : {e.importKWh, e.exportKWh, e.laggingKvarh, e.leadingKvarh}) {
      char number[32];
      const auto r = std::to_chars(number, number + sizeof number, v);
      text += ' ';
      text.append(number, r.ptr);
    }
    text += ' ' + id + '\n';
  }
  const std::string fresh = path + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error(osError("cannot write " + fresh, errno));
  int err = writeAll(fd, text);
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(fresh.c_str());
    throw std::runtime_error(osError("cannot write " + path, err));
  }
  syncFolder(path);
}

bool wholeMarkExists(const std::string& database) {
  struct stat st {};
  return ::lstat((database + ".seq-whole").c_str(), &st) == 0;
}

void removeWholeMark(const std::string& database) {
  const std::string path = database + ".seq-whole";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw std::runtime_error(osError("cannot remove " + path, errno));
  syncFolder(path);
}

void makeWholeMark(const std::string& database) {
  const std::string path = database + ".seq-whole";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error(osError("cannot write " + path, errno));
  ::close(fd);
  syncFolder(path);
}
