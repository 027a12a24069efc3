// The Trend window: memory after a day of readings and after 30 days of a simulation faster
// than real time (with the spill file: resident memory, the whole span's redraw, the export)
// and of a live meter, the cost of one reading, of a redraw and a repaint at the 24-hour span,
// and the CPU of acdesk's window and worker at 1 frame/s from the simulated meter with and
// without the Trend window. Prints figures; asserts nothing.
//
// Usage: bench_trend [--cpu-seconds N] [Google Benchmark options]
// (N seconds per CPU phase, default 60; 0 skips them). Runs on any Qt platform: offscreen,
// or xcb under xvfb-run to include the X server round trips of a real display.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QPixmap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtCharts/QLineSeries>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "display.h"
#include "event_wait.h"
#include "picture_desk.h"
#include "trendSpill.h"
#include "trendWindow.h"
#include "workbook.h"

namespace {

constexpr int day = 86'400;
constexpr qint64 t0 = 1'700'000'000'000;

meterData reading(int i) {
  meterData r;
  r.Vrms = 230.0 + (i % 37) * 0.01;
  r.Irms = 5.0 + (i % 101) * 0.003;
  r.Freq = 50.0 + (i % 7 - 3) * 0.01;
  r.Pactive = -1150.0 - (i % 211) * 0.5;
  r.Preactive = -200.0 - (i % 53);
  r.Papparent = 1167.262 + (i % 211) * 0.5;
  r.Pfactor = 0.985;
  r.Counter = static_cast<uint64_t>(i) + 1;
  return r;
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A shown Trend window holding a day of readings, a second apart.
std::unique_ptr<TrendWindow> dayWindow(TrendViewport::Span span) {
  auto w = std::make_unique<TrendWindow>();
  w->resize(1000, 800);
  w->show();
  for (int i = 0; i < day; ++i) w->addReadingAt(t0 + i * 1000LL, reading(i));
  w->comboBox_TrendSpan->setCurrentIndex(static_cast<int>(span));
  emit w->comboBox_TrendSpan->activated(static_cast<int>(span));
  QApplication::processEvents();
  return w;
}

void BM_SeriesAdd(benchmark::State& state) {
  TrendSeries s;
  EnergyIntegrator e;
  int i = 0;
  for (auto _ : state) {
    const meterData r = reading(i);
    s.add(t0 + i * 1000LL, r);
    e.add(r);
    if (++i == day) {
      state.PauseTiming();
      s.clear();
      i = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SeriesAdd);

// A reading into the shown window (series, totals, refresh timer); the redraw is measured apart.
void BM_WindowAddReading(benchmark::State& state) {
  TrendWindow w;
  w.show();
  int i = 0;
  for (auto _ : state) {
    w.addReadingAt(t0 + i * 1000LL, reading(i));
    if (++i == day) {
      state.PauseTiming();
      w.connectionStarted(QString());
      i = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_WindowAddReading);

// Envelope, series and axes of all three charts after a new reading, at a day of readings.
void BM_Redraw(benchmark::State& state) {
  auto w = dayWindow(static_cast<TrendViewport::Span>(state.range(0)));
  for (auto _ : state) w->refresh();
  state.counters["points"] = w->line(TrendQuantity::Pactive)->count();
}
BENCHMARK(BM_Redraw)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("span")->Unit(benchmark::kMillisecond);

// Painting the three charts (what the screen gets), after the redraw.
void BM_Repaint(benchmark::State& state) {
  auto w = dayWindow(static_cast<TrendViewport::Span>(state.range(0)));
  for (auto _ : state) {
    for (int c = 0; c < 3; ++c) benchmark::DoNotOptimize(w->chartView(c)->grab());
  }
}
BENCHMARK(BM_Repaint)->Arg(1)->Arg(3)->ArgName("span")->Unit(benchmark::kMillisecond);

void printMemory() {
  const std::size_t before = heapInUse();
  {
    TrendSeries s;
    for (int i = 0; i < day; ++i) s.add(t0 + i * 1000LL, reading(i));
    std::printf("series of 86,400 readings: %.2f MB on the heap (%zu B by its own count, %zu B a reading)\n",
                static_cast<double>(heapInUse() - before) / 1e6, s.memoryBytes(), sizeof(TrendSample));
  }
  const std::size_t empty = heapInUse();
  auto w = std::make_unique<TrendWindow>();
  w->resize(1000, 800);
  w->show();
  QApplication::processEvents();
  const std::size_t shown = heapInUse();
  for (int i = 0; i < day; ++i) w->addReadingAt(t0 + i * 1000LL, reading(i));
  const auto spanned = [&](TrendViewport::Span span) {
    emit w->comboBox_TrendSpan->activated(static_cast<int>(span));
    QApplication::processEvents();
    for (int c = 0; c < 3; ++c) w->chartView(c)->grab();
    int points = 0;
    for (int q = 0; q < trendQuantityCount; ++q) points += w->line(static_cast<TrendQuantity>(q))->count();
    std::printf("  at span %d: %.2f MB above the shown empty window, %d points in the 7 series\n",
                static_cast<int>(span), static_cast<double>(heapInUse() - shown) / 1e6, points);
  };
  std::printf("Trend window shown, empty: %.2f MB on the heap; after 86,400 readings:\n",
              static_cast<double>(shown - empty) / 1e6);
  for (auto span : {TrendViewport::Span::OneMinute, TrendViewport::Span::TenMinutes, TrendViewport::Span::OneHour,
                    TrendViewport::Span::Whole}) {
    spanned(span);
  }
}

// Resident memory of the process (VmRSS), MB.
double residentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

// The times of n calls of f, ms, shortest first.
template <class F>
std::vector<double> sortedTimesMs(int n, F f) {
  std::vector<double> times;
  for (int k = 0; k < n; ++k) {
    QElapsedTimer t;
    t.start();
    f();
    times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// 30 days of readings at one a second, arriving as fast as a simulation without pacing sends
// them (a reading every 0.1 ms of PC time), into a shown window; the whole connection drawn.
void printMonth() {
  constexpr int readings = 30 * day;
  malloc_trim(0);
  const double before = residentMB();
  auto w = std::make_unique<TrendWindow>();
  w->resize(1000, 800);
  w->show();
  QApplication::processEvents();
  const double shown = residentMB();
  QElapsedTimer fed;
  fed.start();
  for (int i = 0; i < readings; ++i) w->addReadingAt(t0 + i / 10, reading(i));
  const double feedSeconds = static_cast<double>(fed.elapsed()) / 1000.0;
  emit w->comboBox_TrendSpan->activated(static_cast<int>(TrendViewport::Span::Whole));
  QApplication::processEvents();
  for (int c = 0; c < 3; ++c) w->chartView(c)->grab();
  const std::vector<double> redraws = sortedTimesMs(21, [&] { w->refresh(); });
  const TrendSeries& s = w->series();
  std::printf("30 days at 1/s (%d readings, fed in %.1f s): resident %.1f MB (%.1f MB before the window, %.1f MB "
              "shown and empty), series %.2f MB by its own count, %zu readings in memory; axis %.1f days\n",
              readings, feedSeconds, residentMB(), before, shown, static_cast<double>(s.memoryBytes()) / 1e6,
              s.residentReadings(), static_cast<double>(s.lastMs() - s.firstMs()) / 86'400'000.0);
  std::printf("  whole-connection redraw: median %.2f ms, worst %.2f ms of 21 (%d points of Pactive)\n",
              redraws[redraws.size() / 2], redraws.back(), w->line(TrendQuantity::Pactive)->count());
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("month.csv"));
  QElapsedTimer t;
  t.start();
  QString error;
  const bool ok = w->exportCsv(path, &error);
  const double exportSeconds = static_cast<double>(t.elapsed()) / 1000.0;
  const double peak = residentMB();
  QFile file(path);
  qint64 rows = -1, lastCounter = 0;
  bool inOrder = true;
  if (ok && file.open(QIODevice::ReadOnly)) {
    while (!file.atEnd()) {
      const QByteArray line = file.readLine();
      if (rows++ < 0) continue;  // the header
      const qint64 counter = line.split(',').value(2).toLongLong();
      inOrder = inOrder && counter == lastCounter + 1;
      lastCounter = counter;
    }
  }
  std::printf("  export: %s in %.1f s, %.0f MB, %lld rows, counters %s; resident after it %.1f MB\n",
              ok ? "written" : qPrintable(error), exportSeconds, static_cast<double>(file.size()) / 1e6,
              static_cast<long long>(rows), inOrder ? "1, 2, ... in order" : "NOT in order", peak);
}

// 30 days of a live meter, a reading a second, each lying at its own arrival (a run of its
// own), the series alone with the spill file: (1) a meter clock 50 ppm fast, arrivals 0 to
// 20 ms late and one 300 ms late every 10 minutes; (2) arrivals 0 to 120 ms late and one frame
// in 1000 lost.
void printLiveMonth() {
  constexpr int readings = 30 * day;
  struct Model {
    const char* what;
    double intervalMs;  // of the meter, against the PC's 1000
    int jitterMs;
    int lateEvery;
    int lostEvery;
  };
  for (const Model& m : {Model{"clock 50 ppm fast, 0-20 ms late, 300 ms late every 10 min", 1000.05, 21, 600, 0},
                         Model{"0-120 ms late, 1 frame in 1000 lost", 1000.0, 121, 0, 1000}}) {
    malloc_trim(0);
    const double before = residentMB();
    {
      TrendSpill spill;
      TrendSeries s;
      s.setArchive(&spill);
      uint64_t lcg = 12345;
      QElapsedTimer fed;
      fed.start();
      for (int i = 0; i < readings; ++i) {
        lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
        if (m.lostEvery > 0 && i % m.lostEvery == 0) continue;
        qint64 at = t0 + std::llround(i * 1000.0 * 1000.0 / m.intervalMs) + static_cast<qint64>((lcg >> 33) % m.jitterMs);
        if (m.lateEvery > 0 && i % m.lateEvery == 0) at += 300;
        meterData r = reading(i);
        r.Freq = 50.0;
        s.add(at, r);
      }
      const double feedSeconds = static_cast<double>(fed.elapsed()) / 1000.0;
      // The whole connection's points for a chart 900 pixels wide, as a redraw asks for them.
      TrendPoints points;
      const std::vector<double> envelopes =
          sortedTimesMs(11, [&] { s.envelope(trendAll, s.firstMs(), s.lastMs(), 900, points); });
      std::printf("30 days of a live meter (%s, fed in %.1f s): series %.2f MB by its own count, resident +%.1f MB; "
                  "the whole span's points (7 quantities, 900 columns) median %.2f ms\n",
                  m.what, feedSeconds, static_cast<double>(s.memoryBytes()) / 1e6, residentMB() - before,
                  envelopes[envelopes.size() / 2]);
    }
  }
}

// Runs the event loop for ms.
void printCpu(const QString& runtime, int seconds) {
  QTemporaryDir logs;
  QProcess sim;
  sim.start(QStringLiteral(AC_SIM), {"--pty", "--name", "bench-trend", "--vrms", "230", "--irms", "5", "--phase", "25.842"});
  if (!sim.waitForStarted()) {
    std::printf("CPU: cannot start %s\n", AC_SIM);
    return;
  }
  PictureDesk desk(logs.path());
  Ui_CusMainWindow& ui = *desk.ui;
  const QString port = QStringLiteral("Simulated meter (bench-trend)");
  if (!spin([&] { return desk.connectTo(port); }, 10000)) {
    std::printf("CPU: the simulated meter was not listed or did not open (ports in %s)\n", qPrintable(runtime));
    return;
  }
  spin([&] { return ui.trendWindow->series().size() >= 2; }, 10000);

  const auto measure = [&](const char* what) {
    const std::size_t frames0 = ui.trendWindow->series().size();
    const double c0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runFor(seconds * 1000);
    const double cpu = cpuSeconds() - c0;
    std::printf("CPU at 1 frame/s, %-40s %.3f %% of a core (%zu frames in %.1f s)\n", what,
                100.0 * cpu / (static_cast<double>(wall.elapsed()) / 1000.0), ui.trendWindow->series().size() - frames0,
                static_cast<double>(wall.elapsed()) / 1000.0);
  };
  measure("main window alone:");
  ui.menubar->actions().first()->menu()->actions().first()->trigger();  // View > Trend
  runFor(1000);
  measure("Trend window open (10 min):");
  // The rest of a day before this connection's readings, and the whole of it in view.
  {
    TrendWindow& trend = *ui.trendWindow;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    trend.connectionStarted(QStringLiteral("bench-trend"));
    for (int i = 0; i < day; ++i) trend.addReadingAt(now - (day - i) * 1000LL, reading(i));
    emit trend.comboBox_TrendSpan->activated(static_cast<int>(TrendViewport::Span::Whole));
  }
  runFor(1000);
  measure("Trend open, a day of readings, whole:");
  desk.window.close();
  sim.terminate();
  sim.waitForFinished();
}

}  // namespace

int main(int argc, char** argv) {
  int cpuSecondsEach = 60;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cpu-seconds") == 0 && i + 1 < argc) {
      cpuSecondsEach = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  QTemporaryDir runtime;  // where the simulated meter publishes its port
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  int qtArgc = 1;
  QApplication app(qtArgc, argv);

  int benchArgc = static_cast<int>(rest.size());
  benchmark::Initialize(&benchArgc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printMemory();
  printMonth();
  printLiveMonth();
  if (cpuSecondsEach > 0) printCpu(runtime.path(), cpuSecondsEach);
  return 0;
}
