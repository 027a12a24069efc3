#include "app.h"

#include <QApplication>
#include <iostream>
#include <memory>

#include "display.h"
#include "quitSignals.h"
#include "stdoutLines.h"
#include "workbook.h"

int runAcdesk(int argc, char* argv[], const std::function<void(MainWindow&, Ui_CusMainWindow&)>& started) {
  QApplication app(argc, argv);
  qRegisterMetaType<meterData>("meterData");
  MainWindow window;
  Ui_CusMainWindow ui(&window, std::make_unique<Workbook>());
  // closeWindow() ends the connection and the worker (closeEvent()) before anything else.
  window.closing = [&ui] { return ui.closeWindow(); };
  // Ctrl-C, kill and a closed terminal end the program as closing the window does, but
  // without asking.
  QuitSignals quit;
  QObject::connect(&quit, &QuitSignals::received, &window, [&ui](int signo) {
    std::cerr << "acdesk: signal " << signo << ", saving and quitting" << std::endl;
    ui.quitBySignal();
  });
  window.show();
  if (started) started(window, ui);
  const int rc = app.exec();
  stdoutLines::reportDrops();
  return rc;
}
