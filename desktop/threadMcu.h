// The serial acquisition worker of acdesk.
#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>
#include <atomic>
#include <memory>

#include "meterData.h"
#include "measurementLog.h"

Q_DECLARE_METATYPE(meterData)

// What the status bar shows, as the worker sees it now.
struct LinkStatus {
  bool connected = false;    // a port is open (or being reopened) and read
  QString port;              // its name in status texts (ttyUSB0, COM5, a simulator's name)
  int64_t connectedAtMs = 0; // monotonicMs() when it was opened
  int64_t lastFrameMs = 0;   // monotonicMs() of its last frame; 0: none yet
  uint64_t framesRejected = 0;  // candidates its reader refused (no reading made of them)
  bool constantsTold = false;   // the meter has said which constants it uses (a reply since the open)
  bool calibrated = false;      // ... those of a calibration record, not the built-in ones
  uint32_t recordCounter = 0;   // that record's counter
  uint64_t reopenAttempts = 0;  // finished tries to open a lost port again (one a second), since the start
  std::size_t rows = 0;      // rows in the current workbook
  std::size_t notOnDisk = 0; // logged rows not yet in the journal
  bool diskFailing = false;  // the last attempt to put rows on disk failed
  uint64_t saves = 0;        // workbooks written so far, recovered ones included
  QString savedPath;         // the last one written (absolute)
  std::size_t savedRows = 0;
  bool savedRecovered = false;  // made at start from an earlier run's journal
  bool saveFailed = false;      // the last save failed; its rows wait for the next
};

// "1 row", "2 rows": how the status texts and standard error count rows.
QString rowCountText(std::size_t rows);
// The line on standard error for a workbook written: "acdesk: saved 3 rows to <path>".
void saySaved(const SavedFile& file);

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

  // Asks the thread to end and wakes it at once (it saves what a connection logged).
  void requestStop();

  // Window thread: bytes for the meter (a calibration command), written by the worker
  // before its next read while a connection lasts; dropped when there is none.
  void sendToMeter(const QByteArray& bytes);

  LinkStatus linkStatus() const;
  // The log, for the window thread while the thread is not running (null while it runs).
  MeasurementLog* stoppedLog();
  // The clock of LinkStatus: ms of a monotonic clock.
  // How long a connected line may be silent before it counts as missing data.
  static constexpr int64_t silenceMs = 3000;

 signals:
  void signalComPort(const QString& text);
  void signalComData(const meterData& reading);
  void signalComLog(const QString& text);
  // A connection has started on the port of that name; its readings follow.
  void signalComOpened(const QString& portName);
  // A reply of the meter to a calibration command (39 bytes, its CRC checked).
  void signalCalibrationReply(const QByteArray& reply);
  // The 39 bytes of each frame that becomes a reading, just before its signalComData: the
  // fields at full precision, for the calibration's averages.
  void signalComFrame(const QByteArray& frame);
  // The line of the running connection was lost and is open again (the meter may have
  // restarted, or another one taken its place).
  void signalComReopened();
  // The connection has ended (Disconnect, or another port chosen).
  void signalComClosed();

 protected:
  // Runs until requestInterruption(); the window then wait()s for it.
  void run() override;

 private:
  struct State;
  std::unique_ptr<State> d;
};
