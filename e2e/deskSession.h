// acdesk's real window and controller in the test process, working in a directory of its
// own (where the workbooks land) and looking for simulated meters in a runtime directory
// of its own.
#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "display.h"
#include "measurementLog.h"

// A reading as the window shows it: Counter, then the seven values, read from the fields.
struct Shown {
  uint64_t counter = 0;
  std::array<double, 7> values{};  // Vrms, Irms, Freq, Pactive, Preactive, Papparent, Pfactor
};

class DeskSession {
 public:
  // `log`: the workbook (empty: the real one in the working directory).
  explicit DeskSession(std::unique_ptr<MeasurementLog> log = nullptr);
  ~DeskSession();

  QString runtimeDir() const { return runtime_.path(); }
  QString workDir() const { return work_.path(); }
  QStringList workbooks() const;

  // Waits until the list holds `entry` and chooses it.
  bool choose(const QString& entry, int timeoutMs = 10000);
  void clickConnect() { ui->pushButton_McuUartOpen->click(); }
  void clickDisconnect() { ui->pushButton_McuUartClose->click(); }
  void clickLogging() { ui->checkBox_DataSave->click(); }
  // Closes the window as the user does (the close hook ends the worker).
  bool close();

  QString status() const { return ui->lineEdit_McuStatus->text(); }
  QString counterText() const { return ui->lineEdit_Counter->text(); }
  uint64_t counter() const { return counterText().toULongLong(); }
  Shown shownNow() const;

  // Every reading shown since the start (only while keepShown is on, so that a long run
  // does not hold them all), their number, and whether each Counter was the one before + 1.
  bool keepShown = true;
  std::vector<Shown> shown;
  uint64_t shownCount = 0;
  bool countersInStep = true;
  uint64_t lastCounter = 0;

  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Ui_CusMainWindow> ui;

 private:
  QTemporaryDir runtime_;
  QTemporaryDir work_;
  QString savedCwd_ = QDir::currentPath();
  QByteArray savedRuntime_;
  bool hadRuntime_ = false;
};

// VmHWM and VmRSS of this process, KiB (from /proc/self/status).
struct Memory {
  long hwmKiB = 0;
  long rssKiB = 0;
};
Memory memoryNow();
