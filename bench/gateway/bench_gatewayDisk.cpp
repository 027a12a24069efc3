// Bytes acgate has written to the disk per reading (/proc/PID/io write_bytes: the page-cache
// pages it dirtied, and so what the device is sent), for 8 and for 256 meters at one frame a
// second, with a real mosquitto acknowledging every reading, and an SD card's life from it.
// Prints figures; asserts nothing.
//
//   bench_gatewayDisk [--meters 8,256] [--seconds 300] [--dir FOLDER] [--acgate PROGRAM]
//
// The database lies in FOLDER (default: a temporary folder); it must be on a real disk, not
// tmpfs, whose writes reach no device. PROGRAM: another build of acgate to measure.
#include <sys/vfs.h>
#include <time.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "benchFeed.h"
#include "frame.h"
#include "broker.h"
#include "gatewayRun.h"
#include "mqttProbe.h"

namespace {

constexpr long tmpfsMagic = 0x01021994;

// write_bytes of /proc/PID/io; -1 when it cannot be read.
int64_t writeBytes(qint64 pid) {
  QFile io(QStringLiteral("/proc/%1/io").arg(pid));
  if (!io.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : io.readAll().split('\n')) {
    if (line.startsWith("write_bytes:")) return line.mid(12).trimmed().toLongLong();
  }
  return -1;
}

QString program;  // empty: the acgate built with this benchmark

void run(int meters, int seconds, const std::vector<Frames>& recorded, const QString& dir) {
  std::printf("\n== %d meters at 1 frame/s, %d s measured ==\n", meters, seconds);
  Broker broker;
  if (!broker.start()) {
    std::printf("broker: %s\n", qPrintable(broker.error()));
    return;
  }
  const QString db = dir + QStringLiteral("/disk-%1.sqlite").arg(meters);
  QStringList args{QStringLiteral("--db"), db, QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.port())};
  std::vector<std::unique_ptr<FeedPty>> ptys;
  for (int i = 0; i < meters; ++i) {
    ptys.push_back(std::make_unique<FeedPty>());
    args << QString::fromStdString(ptys.back()->path());
  }
  GatewayRun gw(dir);
  if (!program.isEmpty()) gw.setProgram(program);
  gw.start(args);
  if (!QTest::qWaitFor([&] { return std::all_of(ptys.begin(), ptys.end(), [](const auto& p) { return p->startByte(); }); },
                       60000)) {
    std::printf("not every meter was opened\n%s\n", gw.log().constData());
    return;
  }
  // Each meter one frame a second, the meters spread evenly over the second.
  const int warmup = 20;  // past the first records, reservations and checkpoint
  const int total = warmup + seconds;
  std::atomic<bool> stop{false};
  const int64_t t0 = monoNs() + 200000000;
  std::thread feeder([&] {
    for (int k = 0; k < total && !stop; ++k) {
      for (int i = 0; i < meters && !stop; ++i) {
        const int64_t at = t0 + int64_t(k) * 1000000000 + int64_t(i) * 1000000000 / meters;
        timespec ts{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        const Frames& f = recorded[static_cast<std::size_t>(i) % recorded.size()];
        const std::size_t frames = f.size() / frameSize;
        ptys[static_cast<std::size_t>(i)]->write(f.data() + (static_cast<std::size_t>(k) % frames) * frameSize, frameSize, stop);
      }
    }
  });
  (void)QTest::qWaitFor([&] { return monoNs() > t0 + int64_t(warmup) * 1000000000; }, (warmup + 5) * 1000);
  const int64_t before = writeBytes(gw.pid());
  const ProcessUse use0 = processUse(gw.pid());
  const int64_t from = monoNs();
  (void)QTest::qWaitFor([&] { return monoNs() > from + int64_t(seconds) * 1000000000; }, (seconds + 5) * 1000);
  const int64_t after = writeBytes(gw.pid());
  const ProcessUse use1 = processUse(gw.pid());
  const double elapsed = static_cast<double>(monoNs() - from) / 1e9;
  stop = true;
  feeder.join();
  gw.terminate();
  const double readings = elapsed * meters;
  const double perReading = static_cast<double>(after - before) / readings;
  const double perDay = static_cast<double>(after - before) / elapsed * 86400.0;
  std::printf("written: %.0f bytes in %.1f s, %.0f B per reading (%.1f MB a day)\n", double(after - before), elapsed,
              perReading, perDay / 1e6);
  // A 32 GB card of TLC flash: about 1000 erase cycles per cell, so 32 TB through the cells;
  // small writes cost the card more inside (its pages and blocks are larger than 4 KiB).
  for (const double amplification : {1.0, 4.0}) {
    std::printf("a 32 GB card (1000 erase cycles, %.0fx written inside the card): %.1f years\n", amplification,
                32e9 * 1000.0 / (perDay * amplification) / 365.0);
  }
  std::printf("CPU: %.2f %% of one core\n", 100.0 * (use1.cpuSeconds - use0.cpuSeconds) / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QList<int> counts{8, 256};
  int seconds = 300;
  QString folder;
  for (int i = 1; i + 1 < argc; i += 2) {
    const QString a = QString::fromLocal8Bit(argv[i]), v = QString::fromLocal8Bit(argv[i + 1]);
    if (a == QLatin1String("--meters")) {
      counts.clear();
      for (const QString& c : v.split(QLatin1Char(','))) counts << c.toInt();
    } else if (a == QLatin1String("--seconds")) {
      seconds = v.toInt();
    } else if (a == QLatin1String("--dir")) {
      folder = v;
    } else if (a == QLatin1String("--acgate")) {
      program = v;
    }
  }
  std::unique_ptr<QTemporaryDir> temporary;
  if (folder.isEmpty()) {
    temporary = std::make_unique<QTemporaryDir>();
    folder = temporary->path();
  }
  struct statfs fs {};
  if (::statfs(QFile::encodeName(folder).constData(), &fs) != 0 || fs.f_type == tmpfsMagic) {
    std::printf("%s is on tmpfs (or cannot be asked): its writes reach no device; give --dir on a disk\n",
                qPrintable(folder));
    return 1;
  }
  std::printf("database folder %s (file system type 0x%lx)\n", qPrintable(folder), static_cast<long>(fs.f_type));
  std::vector<Frames> recorded;
  for (const char* irms : {"5", "1", "10", "2.5"}) recorded.push_back(recordFrames({QStringLiteral("--irms"), QString::fromLatin1(irms)}, 600));
  for (int meters : counts) run(meters, seconds, recorded, folder);
  return 0;
}
