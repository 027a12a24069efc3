// What acgate's benchmarks share: frames that acfront-sim made, ptys that stand in for
// meters and are fed with them (paced or as fast as they are read), and a process's CPU time
// and memory from /proc.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Frames = std::vector<uint8_t>;  // whole frames, back to back

int64_t monoNs();

// What acfront-sim --fast sends for `seconds` of a load.
Frames recordFrames(const QStringList& load, int seconds);

// A pseudo-terminal standing in for a meter: the gateway opens the other side by its path.
class FeedPty {
 public:
  FeedPty();
  ~FeedPty();
  FeedPty(const FeedPty&) = delete;
  FeedPty& operator=(const FeedPty&) = delete;

  const std::string& path() const { return path_; }
  // True once the start byte has come.
  bool startByte();
  // Writes all of it, waiting while the reader is behind; false when `stop` was set.
  bool write(const uint8_t* p, std::size_t n, const std::atomic<bool>& stop);

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
  bool started_ = false;
};

struct ProcessUse {
  double cpuSeconds = 0;
  long rssKb = 0, peakKb = 0;
};
ProcessUse processUse(qint64 pid);

double percentile(std::vector<double> v, double q);

// Feeds frames to the meters as fast as they are read (as acfront-sim --fast does on a pty).
class FastFeed {
 public:
  FastFeed(int meters, const std::vector<Frames>& recorded);
  ~FastFeed();
  FastFeed(const FastFeed&) = delete;
  FastFeed& operator=(const FastFeed&) = delete;
  QStringList paths() const;

 private:
  std::vector<std::unique_ptr<FeedPty>> ptys_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};
