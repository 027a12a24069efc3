#include "benchFeed.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cerrno>

#include "frame.h"
#include "result_frame.h"

int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Frames recordFrames(const QStringList& load, int seconds) {
  QProcess p;
  p.start(QStringLiteral(AC_SIM), QStringList{QStringLiteral("--fast"), QStringLiteral("--stdout"), QStringLiteral("--start"),
                                              QStringLiteral("--seconds"), QString::number(seconds)} +
                                      load);
  p.waitForFinished(120000);
  const QByteArray out = p.readAllStandardOutput();
  Frames f(out.begin(), out.begin() + (out.size() / static_cast<int>(frameSize)) * static_cast<int>(frameSize));
  return f;
}

FeedPty::FeedPty() {
  termios raw{};
  cfmakeraw(&raw);
  char name[128] = {};
  if (openpty(&master_, &slave_, name, &raw, nullptr) == 0) path_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

FeedPty::~FeedPty() {
  ::close(master_);
  ::close(slave_);
}

bool FeedPty::startByte() {
  uint8_t b[64];
  const ssize_t n = ::read(master_, b, sizeof b);
  for (ssize_t i = 0; i < n; ++i)
    if (b[i] == result_frame::kStartByte) started_ = true;
  return started_;
}

bool FeedPty::write(const uint8_t* p, std::size_t n, const std::atomic<bool>& stop) {
  while (n > 0) {
    const ssize_t w = ::write(master_, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (stop) return false;
    pollfd pfd{master_, POLLOUT, 0};
    ::poll(&pfd, 1, 50);
  }
  return true;
}

ProcessUse processUse(qint64 pid) {
  ProcessUse u;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (stat.open(QIODevice::ReadOnly)) {
    const QByteArray s = stat.readAll();
    const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
    if (f.size() > 13) u.cpuSeconds = static_cast<double>(f[11].toLongLong() + f[12].toLongLong()) / sysconf(_SC_CLK_TCK);
  }
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("VmRSS:")) u.rssKb = line.mid(6).trimmed().split(' ').first().toLong();
      if (line.startsWith("VmHWM:")) u.peakKb = line.mid(6).trimmed().split(' ').first().toLong();
    }
  }
  return u;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

FastFeed::FastFeed(int meters, const std::vector<Frames>& recorded) {
  for (int i = 0; i < meters; ++i) ptys_.push_back(std::make_unique<FeedPty>());
  for (int i = 0; i < meters; ++i) {
    threads_.emplace_back([this, i, &recorded] {
      FeedPty& p = *ptys_[static_cast<std::size_t>(i)];
      while (!stop_ && !p.startByte()) {
        pollfd pfd{-1, 0, 0};
        ::poll(&pfd, 0, 5);
      }
      const Frames& f = recorded[static_cast<std::size_t>(i) % recorded.size()];
      while (!stop_ && p.write(f.data(), f.size(), stop_)) {
      }
    });
  }
}

FastFeed::~FastFeed() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
}

QStringList FastFeed::paths() const {
  QStringList l;
  for (const auto& p : ptys_) l << QString::fromStdString(p->path());
  return l;
}
