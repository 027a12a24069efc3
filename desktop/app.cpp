#include "app.h"

#include <CLI/CLI.hpp>
#include <QApplication>
#include <iostream>
#include <memory>

#include "display.h"
#include "quitSignals.h"
#include "stdoutLines.h"
#include "workbook.h"

int acdeskOptions(int argc, char* argv[]) {
  CLI::App cli{"acdesk: shows the readings of an AC mains meter on a serial port (or a simulated one), plots them\n"
               "(View > Trend) and logs them to workbooks in the working directory (Data save).\n"
               "Qt's own options (-platform, -style, ...) and environment (QT_SCALE_FACTOR, ...) apply.",
               "acdesk"};
  cli.set_version_flag("--version", "acdesk " AC_VERSION);
  // Qt's options are Qt's to read.
  cli.allow_extras();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  return -1;
}

int runAcdesk(int argc, char* argv[], const std::function<void(MainWindow&, Ui_CusMainWindow&)>& started) {
  // --help and --version: said on standard output, before any window (no display needed).
  if (const int rc = acdeskOptions(argc, argv); rc >= 0) return rc;
  QApplication app(argc, argv);
  // What Qt did not take as its own is no option of acdesk's either.
  const QStringList rest = app.arguments().mid(1);
  if (!rest.isEmpty()) {
    std::cerr << "acdesk: unknown argument " << rest.first().toStdString() << " (see acdesk --help)" << std::endl;
    return 2;
  }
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
