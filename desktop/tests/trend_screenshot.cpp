// Takes the picture of acdesk's Trend window for the documentation: the real window,
// controller and worker, connected to acfront-sim (real time, on a pty) fed with a samples
// file of a household-like load that changes: a base load, a kettle, a motor that starts
// with an inrush, a heater on its thermostat; the voltage sags with the current and the
// mains frequency wanders.
//
// Usage: trend_screenshot OUTPUT.png --sim PATH-TO-acfront-sim [--seconds N]
// Runs N seconds (default 360) of real time, then grabs the Trend window on any Qt platform.
#include <QApplication>
#include <QFile>
#include <QMenuBar>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

#include "picture_desk.h"
#include "synth_signal.h"

namespace {

struct Load {
  double vrms, irms, phaseDeg, freqHz;
};

// The load at t seconds: currents add as phasors (lagging angle positive).
Load loadAt(double t) {
  const auto phasor = [](double amps, double lagDeg) { return std::polar(amps, -lagDeg * std::numbers::pi / 180.0); };
  std::complex<double> i = phasor(1.8 + 0.08 * std::sin(t / 7.0), 23.0);  // fridge, lights, standby
  if (t >= 45 && t < 120) i += phasor(9.6, 0.0);                            // kettle
  if (t >= 170 && t < 300) {                                                // motor: inrush, then running
    const double inrush = 1.0 + 4.0 * std::exp(-(t - 170.0) / 0.9);
    i += phasor(4.5 * inrush + 0.25 * std::sin((t - 170.0) / 3.0), inrush > 1.5 ? 65.0 : 40.0);
  }
  if (t >= 240 && std::fmod(t - 240.0, 28.0) < 16.0) i += phasor(4.3, 0.0);  // heater on its thermostat
  const double amps = std::abs(i);
  return {233.5 - 0.42 * amps, amps, -std::arg(i) * 180.0 / std::numbers::pi,
          50.0 + 0.03 * std::sin(2 * std::numbers::pi * t / 150.0) - 0.012 * std::sin(t / 23.0)};
}

// Writes `seconds` of sample pairs (little-endian uint16, current first) to `path`.
bool writeSamples(const QString& path, double seconds) {
  const ac_signal::FrontEnd fe = ac_signal::FrontEnd::meter();
  const uint64_t pairs = static_cast<uint64_t>(seconds * ac_signal::kSampleRate);
  std::vector<uint8_t> bytes;
  bytes.reserve(pairs * 4);
  double phase = 0.0;  // of the voltage, radians
  Load load = loadAt(0);
  for (uint64_t n = 0; n < pairs; ++n) {
    const double t = static_cast<double>(n) / ac_signal::kSampleRate;
    if (n % 40 == 0) load = loadAt(t);  // every 10 ms is smooth enough
    phase += 2 * std::numbers::pi * load.freqHz / ac_signal::kSampleRate;
    const double v = std::numbers::sqrt2 * load.vrms * std::sin(phase);
    const double i = std::numbers::sqrt2 * load.irms * std::sin(phase - load.phaseDeg * std::numbers::pi / 180.0);
    for (const uint16_t code : {fe.code(i * fe.countsPerAmpere), fe.code(v * fe.countsPerVolt)}) {
      bytes.push_back(static_cast<uint8_t>(code));
      bytes.push_back(static_cast<uint8_t>(code >> 8));
    }
  }
  QFile f(path);
  return f.open(QIODevice::WriteOnly) &&
         f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
             static_cast<qint64>(bytes.size());
}

}  // namespace

int main(int argc, char* argv[]) {
  double seconds = 360;
  if (argc == 6 && QByteArray(argv[4]) == "--seconds") seconds = std::atof(argv[5]);
  if ((argc != 4 && argc != 6) || QByteArray(argv[2]) != "--sim" || !(seconds >= 20)) {
    std::fprintf(stderr, "usage: %s OUTPUT.png --sim PATH-TO-acfront-sim [--seconds N (20 or more)]\n", argv[0]);
    return 2;
  }
  // Our own port, log and samples directories: nothing else is listed, nothing is left behind.
  QTemporaryDir runtime, logs, work;
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  QApplication app(argc, argv);
  const QString output = QString::fromLocal8Bit(argv[1]);

  const QString samples = work.filePath(QStringLiteral("load.bin"));
  if (!writeSamples(samples, seconds + 5)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(samples));
    return 1;
  }
  QProcess sim;
  sim.start(QString::fromLocal8Bit(argv[3]), {"--pty", "--name", "trend-meter", "--samples", samples});
  if (!sim.waitForStarted()) {
    std::fprintf(stderr, "cannot start %s\n", argv[3]);
    return 1;
  }

  PictureDesk desk(logs.path());
  Ui_CusMainWindow& ui = *desk.ui;

  const QString port = QStringLiteral("Simulated meter (trend-meter)");
  const auto frames = static_cast<std::size_t>(seconds);  // about one a second
  enum class Step { Connecting, Reading } step = Step::Connecting;
  int result = 1;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    switch (step) {
      case Step::Connecting: {
        if (!desk.connectTo(port)) return;
        // View > Trend, as the user opens it, then the whole connection in view.
        ui.menubar->actions().first()->menu()->actions().first()->trigger();
        TrendWindow* trend = ui.trendWindow;
        trend->resize(1100, 820);
        trend->comboBox_TrendSpan->setCurrentIndex(static_cast<int>(TrendViewport::Span::Whole));
        emit trend->comboBox_TrendSpan->activated(static_cast<int>(TrendViewport::Span::Whole));
        step = Step::Reading;
        return;
      }
      case Step::Reading:
        if (ui.trendWindow->series().size() < frames) return;
        ui.trendWindow->refresh();
        result = ui.trendWindow->grab().save(output) ? 0 : 1;
        desk.window.close();
        return;
    }
  });
  tick.start(100);
  app.exec();
  sim.terminate();
  sim.waitForFinished();
  if (result != 0) std::fprintf(stderr, "could not save %s\n", argv[1]);
  return result;
}
