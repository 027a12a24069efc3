// acdesk's real window, controller, worker and workbook for the tools that take pictures or
// measure the running program, and the first steps a user takes with it.
#pragma once

#include <QString>
#include <memory>

#include "display.h"
#include "workbook.h"

struct PictureDesk {
  MainWindow window;
  std::unique_ptr<Ui_CusMainWindow> ui;

  // Workbooks go to logDir.
  explicit PictureDesk(const QString& logDir) {
    Workbook::Options o;
    o.directory = logDir.toStdString();
    ui = std::make_unique<Ui_CusMainWindow>(&window, std::make_unique<Workbook>(o));
    window.function = [this] { ui->closeEvent(); };
    window.show();
  }

  // One step, for a timer or a wait to repeat: chooses `port` once it is listed, presses
  // Connect, and is true once the port is open.
  bool connectTo(const QString& port) {
    if (!asked_) {
      if (ui->comboBox_McuPortSelection->findText(port) < 0) return false;
      ui->comboBox_McuPortSelection->setCurrentText(port);
      ui->pushButton_McuUartOpen->click();
      asked_ = true;
      return false;
    }
    return ui->lineEdit_McuStatus->text().endsWith(QStringLiteral("open success!"));
  }

 private:
  bool asked_ = false;
};
