// The window controller of acdesk and the main window class.
#pragma once

#include <QCloseEvent>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

#include "measurementLog.h"
#include "threadMcu.h"
#include "energyLabel.h"
#include "trendWindow.h"
#include "ui_mainWindow.h"

// The main window; `function` runs when the window closes (empty: nothing runs).
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);

  std::function<void()> function;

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
  // The window's close hook: ends a connection (saving its workbook), then stops and
  // joins the worker. Returns once the worker thread has ended.
  void closeEvent();

  std::unique_ptr<Thread_McuComToolHandle> thread_McuComToolHandle;
  // The Trend window (View menu), a window of its own owned by the main window.
  QPointer<TrendWindow> trendWindow;
  // The connection's imported energy, a permanent entry of the status bar.
  QPointer<EnergyLabel> statusEnergy;

 public slots:
  void mcu_LogDispaly(const QString& text);
  void mcu_PortDispaly(const QString& text);
  void mcu_DataDisplay(const meterData& reading);
  void mcu_ComPortOpen();
  void mcu_ComPortClose();
  void mcu_ExcelSave();
};
