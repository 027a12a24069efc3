// Takes the picture of acdesk for the documentation: the real window, controller, worker
// and workbook, connected to a pseudo-terminal that sends a reading a few times a second.
//
// Usage: window_screenshot OUTPUT.png
// Runs on any Qt platform (xcb under Xvfb, or offscreen); the image is the window's own
// rendering (QWidget::grab), without the window manager's frame.
#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "display.h"
#include "window_pty.h"
#include "workbook.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  // Our own port directory and log directory: nothing else is listed, nothing is left behind.
  QTemporaryDir runtime, logs;
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  QApplication app(argc, argv);
  const QString output = QString::fromLocal8Bit(argv[1]);

  PublishedPty meter(runtime.path() + QStringLiteral("/acfront/ports"), QStringLiteral("meter"));
  if (!meter.ok()) {
    std::fprintf(stderr, "no pseudo-terminal\n");
    return 1;
  }
  MainWindow window;
  Workbook::Options o;
  o.directory = logs.path().toStdString();
  Ui_CusMainWindow ui(&window, std::make_unique<Workbook>(o));
  window.function = [&ui] { ui.closeEvent(); };
  window.show();

  const QString port = QStringLiteral("Simulated meter (meter)");
  constexpr int framesBeforePicture = 12;
  enum class Step { WaitPort, WaitOpen, Reading } step = Step::WaitPort;
  int sent = 0;
  int result = 1;

  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    switch (step) {
      case Step::WaitPort:
        if (ui.comboBox_McuPortSelection->findText(port) < 0) return;
        ui.comboBox_McuPortSelection->setCurrentText(port);
        ui.pushButton_McuUartOpen->click();
        step = Step::WaitOpen;
        return;
      case Step::WaitOpen:
        if (!ui.lineEdit_McuStatus->text().endsWith(QStringLiteral("open success!"))) return;
        ui.checkBox_DataSave->click();
        step = Step::Reading;
        return;
      case Step::Reading:
        const int shown = ui.lineEdit_Counter->text().toInt();  // empty before the first frame
        if (shown == framesBeforePicture) {
          result = window.grab().save(output) ? 0 : 1;
          window.close();
          return;
        }
        if (sent < framesBeforePicture && shown == sent) {
          meter.send(RawFrame{});  // 230 V, 5 A, 50 Hz, -1150 W, -200 var, 1167.262 VA, 0.985
          ++sent;
        }
        return;
    }
  });
  tick.start(100);  // paces the frames and the checks; the meter sends about one a second
  app.exec();
  if (result != 0) std::fprintf(stderr, "could not save %s\n", argv[1]);
  return result;
}
