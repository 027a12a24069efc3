// Takes the picture of acdesk for the documentation: the real window, controller, worker
// and workbook, connected either to acfront-sim (the simulated meter, real time) or to a
// pseudo-terminal of its own that sends a reading a few times a second.
//
// Usage: window_screenshot OUTPUT.png [--sim PATH-TO-acfront-sim]
// Runs on any Qt platform (xcb under Xvfb, or offscreen); the image is the window's own
// rendering (QWidget::grab), without the window manager's frame.
#include <QApplication>
#include <QPixmap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "picture_desk.h"
#include "window_pty.h"

int main(int argc, char* argv[]) {
  const bool withSim = argc == 4 && QByteArray(argv[2]) == "--sim";
  if (argc != 2 && !withSim) {
    std::fprintf(stderr, "usage: %s OUTPUT.png [--sim PATH-TO-acfront-sim]\n", argv[0]);
    return 2;
  }
  // Our own port directory and log directory: nothing else is listed, nothing is left behind.
  QTemporaryDir runtime, logs;
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  QApplication app(argc, argv);
  const QString output = QString::fromLocal8Bit(argv[1]);

  // The simulated meter with the demo's load: 230 V, 5 A, 50 Hz, power factor 0.9 lagging.
  QProcess sim;
  std::unique_ptr<PublishedPty> meter;
  if (withSim) {
    sim.start(QString::fromLocal8Bit(argv[3]), {"--pty", "--name", "demo-meter", "--vrms", "230", "--irms", "5",
                                                 "--freq", "50", "--phase", "25.842"});
    if (!sim.waitForStarted()) {
      std::fprintf(stderr, "cannot start %s\n", argv[3]);
      return 1;
    }
  } else {
    meter = std::make_unique<PublishedPty>(QStringLiteral("meter"));
    if (!meter->ok()) {
      std::fprintf(stderr, "no pseudo-terminal\n");
      return 1;
    }
  }
  PictureDesk desk(logs.path());
  Ui_CusMainWindow& ui = *desk.ui;

  const QString port = withSim ? QStringLiteral("Simulated meter (demo-meter)") : QStringLiteral("Simulated meter (meter)");
  const int framesBeforePicture = withSim ? 5 : 12;
  enum class Step { Connecting, Reading } step = Step::Connecting;
  int sent = 0;
  int result = 1;

  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    switch (step) {
      case Step::Connecting:
        if (!desk.connectTo(port)) return;
        ui.checkBox_DataSave->click();
        step = Step::Reading;
        return;
      case Step::Reading:
        const int shown = ui.lineEdit_Counter->text().toInt();  // empty before the first frame
        if (shown == framesBeforePicture) {
          result = desk.window.grab().save(output) ? 0 : 1;
          desk.window.close();
          return;
        }
        if (meter && sent < framesBeforePicture && shown == sent) {
          meter->send(exampleFrame());  // 230 V, 5 A, 50 Hz, -1150 W, -200 var, 1167.262 VA, 0.985
          ++sent;
        }
        return;
    }
  });
  tick.start(100);  // paces the frames and the checks; the meter sends about one a second
  app.exec();
  if (withSim) {
    sim.terminate();
    sim.waitForFinished();
  }
  if (result != 0) std::fprintf(stderr, "could not save %s\n", argv[1]);
  return result;
}
