// The window controller of acdesk and the main window class.
#pragma once

#include <QCloseEvent>
#include <QMainWindow>
#include <QObject>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "calibrateDialog.h"
#include "meterStatusDialog.h"
#include "measurementLog.h"
#include "threadMcu.h"
#include "elidedLabel.h"
#include "energyLabel.h"
#include "statusLine.h"
#include "trendWindow.h"
#include "ui_mainWindow.h"

// The main window; `function` runs when the window closes (empty: nothing runs). `closing`,
// when set, runs first and may keep the window open by returning false.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);

  std::function<void()> function;
  std::function<bool()> closing;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

// Builds the form on a window, runs the worker and turns its signals into widget updates.
class Ui_CusMainWindow : public QObject, public Ui_mainWindow {
  Q_OBJECT

 public:
  // `log` receives the logged readings; without one, workbooks go to the working directory.
  explicit Ui_CusMainWindow(QMainWindow* window, std::unique_ptr<MeasurementLog> log = nullptr);
  ~Ui_CusMainWindow() override;

  void displayInit();
  // The View menu with its Trend window and the energy in the status bar, fed by the
  // worker like the result fields.
  void addTrendAndEnergy(QMainWindow* window);
  // The Meter menu: Calibrate… opens the calibration dialog on the window's connection.
  void addMeterMenu(QMainWindow* window);
  // The Help menu: About acdesk, with its version and Qt's.
  void addHelpMenu(QMainWindow* window);
  static QString aboutText();
  // The window's close hook: ends a connection (saving its workbook), then stops and
  // joins the worker. Returns once the worker thread has ended.
  void closeEvent();
  // Closing the window: closeEvent(), then, while logged rows are not on disk, the
  // question of what becomes of them, or after a quit signal (no one to ask) a few more
  // tries and their count on standard error. False: the window stays open (the worker
  // runs again).
  bool closeWindow();
  // A quit signal came: closes the window, or the question if it is being asked.
  void quitBySignal();
  // How long a quit signal waits for the disk to take rows that are not on it.
  static constexpr int quitRetryMs = 3000;

  std::unique_ptr<Thread_McuComToolHandle> thread_McuComToolHandle;
  // The Trend window (View menu), a window of its own owned by the main window.
  QPointer<TrendWindow> trendWindow;
  // Meter > Calibrate…, made when first opened, owned by the main window.
  QPointer<CalibrateDialog> calibrateDialog;
  QPointer<MeterStatusDialog> meterStatusDialog;  // Meter > About this meter…
  // The connection's imported energy, a permanent entry of the status bar.
  QPointer<EnergyLabel> statusEnergy;

  // The status bar, written from here: the link (port, time since the last frame or the
  // silence), the last workbook written, and the rows of the current workbook.
  ElidedLabel* statusLink = nullptr;
  ElidedLabel* statusSaved = nullptr;
  ElidedLabel* statusRows = nullptr;
  // Holds the four entries (the energy's too) and gives them their widths.
  StatusLine* statusLine = nullptr;
  QTimer statusTimer;  // refreshes the status bar from the worker's state
  // Brings the status bar and the stale marking up to date.
  void refreshStatus();
  // True while the result fields show values older than the line's silence limit.
  bool valuesStale() const { return stale_; }
  // The style sheet of an old value's field, from the field's palette.
  static QString staleStyle(const QPalette& palette);

  // The status bar texts for a state of the worker at monotonic time nowMs.
  static QString linkText(const LinkStatus& s, int64_t nowMs);
  // The last file written: its name, or (`whole`, its tool tip) its path.
  static QString savedText(const LinkStatus& s, bool whole = false);
  static QString rowsText(const LinkStatus& s);

 public slots:
  void mcu_LogDispaly(const QString& text);
  void mcu_PortDispaly(const QString& text);
  void mcu_DataDisplay(const meterData& reading);
  void mcu_ComPortOpen();
  void mcu_ComPortClose();
  void mcu_ExcelSave();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void markStale(bool stale);
  bool bySignal_ = false;
  QPointer<QDialog> asking_;  // the question about rows not on disk, while it is open
  // After a quit signal, with rows not on disk: saves again for quitRetryMs, then says on
  // standard error what could not be kept and what was saved.
  void saveBeforeQuit(MeasurementLog& log, const QString& where);
  enum class RowsChoice { KeepOpen, SaveElsewhere, Lose };
  RowsChoice askAboutRows(std::size_t rows, const QString& where, const QString& failure);
  QString chooseFolder(const QString& from);
  bool stale_ = false;
  QElapsedTimer statusShown_;  // since the status bar was last brought up to date
  QString keptPort_;  // the entry chosen before the port list was rebuilt
};
