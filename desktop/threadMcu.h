// The serial acquisition worker of acdesk.
#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <memory>

#include "frame.h"
#include "measurementLog.h"

Q_DECLARE_METATYPE(meterData)

class Thread_McuComToolHandle : public QThread {
  Q_OBJECT

 public:
  explicit Thread_McuComToolHandle(std::unique_ptr<MeasurementLog> log, QObject* parent = nullptr);
  ~Thread_McuComToolHandle() override;

  // Window thread: asks to connect to the port of a list entry (the text the list shows).
  void gui_OpenCom(const QString& comName);
  // Window thread: ends the connection; returns once the worker has stopped reading and
  // written its last row. The workbook save then runs in the worker thread.
  void gui_CoseCom();

  // 1 while logging to the workbook is on; written by the window thread only.
  std::atomic<int> excelSaveFlg{0};

 signals:
  void signalComPort(const QString& text);
  void signalComData(const meterData& reading);
  void signalComLog(const QString& text);
  // A connection has started on the port of that name; its readings follow.
  void signalComOpened(const QString& portName);

 protected:
  // Runs until requestInterruption(); the window then wait()s for it.
  void run() override;

 private:
  struct State;
  std::unique_ptr<State> d;
};
