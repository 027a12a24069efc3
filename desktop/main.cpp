// acdesk: shows the readings of the meter and logs them to workbooks in the working directory.
#include <QApplication>
#include <memory>

#include "display.h"
#include "workbook.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  qRegisterMetaType<meterData>("meterData");
  MainWindow window;
  Ui_CusMainWindow ui(&window, std::make_unique<Workbook>());
  window.function = [&ui] { ui.closeEvent(); };
  window.show();
  return app.exec();
}
