// The acquisition worker over a pseudo-terminal: idle CPU, latencies and throughput.
// Prints figures; asserts nothing.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "event_wait.h"
#include "frameBytes.h"
#include "ptyPair.h"
#include "sim_ports.h"
#include "threadMcu.h"

namespace {

class NullLog : public MeasurementLog {
 public:
  void excel_Init() override {}
  SaveOutcome Excel_MeterDataHandle(const meterData&) override { return {}; }
  SaveOutcome save() override { return {}; }
};

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

QByteArray wire() {
  const auto b = exampleFrame().bytes();
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  QCoreApplication app(argc, argv);

  Thread_McuComToolHandle worker(std::make_unique<NullLog>());
  QStringList logs, listed;
  int readings = 0;
  Clock::time_point lastReading;
  QObject::connect(&worker, &Thread_McuComToolHandle::signalComLog, [&](const QString& t) { logs << t; });
  QObject::connect(&worker, &Thread_McuComToolHandle::signalComPort, [&](const QString& t) { listed << t; });
  QObject::connect(&worker, &Thread_McuComToolHandle::signalComData, [&](const meterData& d) {
    if (!d.hasEntries) return;
    ++readings;
    lastReading = Clock::now();
  });
  worker.start();

  Pty pty;
  sim_ports::Publication published;
  std::string error;
  if (!published.publish("bench", QFile::encodeName(pty.slavePath()).toStdString(), error)) {
    std::fprintf(stderr, "bench_worker: %s\n", error.c_str());
    return 1;
  }
  const QString label = QStringLiteral("Simulated meter (bench)");
  spin([&] { return listed.contains(label); }, 5000);

  const int windowMs = 10000;
  double c0 = cpuSeconds();
  runFor(windowMs);
  std::printf("idle CPU while watching the port list: %.3f %% of a core\n", 100.0 * (cpuSeconds() - c0) / (windowMs / 1000.0));

  auto connectNow = [&] {
    const int before = static_cast<int>(logs.size());
    worker.gui_OpenCom(label);
    spin([&] { return logs.size() > before; }, 5000);
    pty.read(2000, 50);  // the start byte
  };
  connectNow();

  QTimer perSecond;
  QObject::connect(&perSecond, &QTimer::timeout, [&] { pty.write(wire()); });
  perSecond.start(1000);
  c0 = cpuSeconds();
  runFor(windowMs);
  perSecond.stop();
  std::printf("CPU while connected at 1 frame/s:       %.3f %% of a core\n", 100.0 * (cpuSeconds() - c0) / (windowMs / 1000.0));

  std::vector<double> latency;
  for (int i = 0; i < 50; ++i) {
    const int before = readings;
    pty.write(wire());
    const Clock::time_point written = Clock::now();
    spin([&] { return readings > before; }, 2000);
    latency.push_back(std::chrono::duration<double, std::milli>(lastReading - written).count());
    runFor(20);
  }
  std::printf("frame to signal in the window thread:   median %.3f ms, max %.3f ms (%zu frames)\n", median(latency),
              *std::max_element(latency.begin(), latency.end()), latency.size());

  std::vector<double> disconnect;
  for (int i = 0; i < 10; ++i) {
    pty.write(wire().left(20));
    spin([&] { return pty.unread() == 0; }, 2000);
    const Clock::time_point asked = Clock::now();
    worker.gui_CoseCom();
    disconnect.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    connectNow();
  }
  std::printf("Disconnect mid-frame (gui_CoseCom):     median %.3f ms, max %.3f ms (%zu runs)\n", median(disconnect),
              *std::max_element(disconnect.begin(), disconnect.end()), disconnect.size());

  // Throughput: counted in the worker thread, so the window's event queue is not measured.
  std::atomic<long> decoded{0};
  const auto counter = QObject::connect(&worker, &Thread_McuComToolHandle::signalComData, &worker,
                                        [&](const meterData&) { decoded.fetch_add(1, std::memory_order_relaxed); },
                                        Qt::DirectConnection);
  QByteArray block;
  for (int i = 0; i < 100; ++i) block += wire();
  std::atomic<bool> stop{false};
  long written = 0;
  const long d0 = decoded.load();
  const Clock::time_point t0 = Clock::now();
  std::thread writer([&] {
    while (!stop.load()) {
      pty.write(block);
      written += 100;
    }
  });
  runFor(3000);
  stop = true;
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  spin([&] { return pty.unread() == 0; }, 5000);
  runFor(100);
  QObject::disconnect(counter);
  const long got = decoded.load() - d0;
  std::printf("decode throughput, writer flat out:     %.0f frames/s (%ld written, %ld decoded in %.2f s)\n",
              static_cast<double>(got) / seconds, written, got, seconds);

  worker.gui_CoseCom();
  runFor(100);  // watching the port list again, somewhere between two polls
  const Clock::time_point stopAsked = Clock::now();
  worker.requestStop();  // as closing the window does
  worker.wait();
  std::printf("stop while watching (window closed):   %.3f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - stopAsked).count());
  return 0;
}
