// acdesk: shows the readings of the meter and logs them to workbooks in the working directory.
#include <QApplication>
#include <iostream>
#include <memory>

#include "display.h"
#include "quitSignals.h"
#include "workbook.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  qRegisterMetaType<meterData>("meterData");
  MainWindow window;
  Ui_CusMainWindow ui(&window, std::make_unique<Workbook>());
  window.function = [&ui] { ui.closeEvent(); };
  // Ctrl-C, kill and a closed terminal end the program as closing the window does.
  QuitSignals quit;
  QObject::connect(&quit, &QuitSignals::received, &window, [&window](int signo) {
    std::cerr << "acdesk: signal " << signo << ", saving and quitting" << std::endl;
    window.close();
  });
  window.show();
  return app.exec();
}
