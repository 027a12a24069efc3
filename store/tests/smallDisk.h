// Full and read-only disks, made real: small tmpfs file systems mounted in a mount namespace
// of the test's own (so root only; elsewhere the cases are skipped).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <string>
#include <vector>

// A mount namespace of this process's own, so that the mounts stay inside it (and in the
// processes it starts). Called before any thread starts; false when it cannot be had.
inline bool ownMountNamespace() {
  return geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A small file system of its own at `dir`, unmounted again at the end of the scope.
class SmallDisk {
 public:
  SmallDisk(const QString& dir, const char* size) : dir_(QFile::encodeName(dir)) {
    QDir().mkpath(dir);
    const std::string options = std::string("size=") + size + ",mode=0777";
    mounted_ = ::mount("tmpfs", dir_.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.constData(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool ok() const { return mounted_; }

  // Takes every free byte with a file of its own; returns its size.
  qint64 fill() {
    const QByteArray path = dir_ + "/filler";
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::vector<char> block(4096, 'x');
    qint64 total = 0;
    ssize_t n;
    while ((n = ::write(fd, block.data(), block.size())) > 0) total += n;
    errnoAtEnd_ = errno;
    ::close(fd);
    return total;
  }
  int errnoAtEnd() const { return errnoAtEnd_; }
  void makeRoom() { ::unlink((dir_ + "/filler").constData()); }
  // The file system read only from now on, or writable again.
  bool setReadOnly(bool readOnly) {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    return ::mount("tmpfs", dir_.constData(), "tmpfs", flags, nullptr) == 0;
  }

 private:
  QByteArray dir_;
  bool mounted_ = false;
  int errnoAtEnd_ = 0;
};
