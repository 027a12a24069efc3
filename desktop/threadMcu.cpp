#include "threadMcu.h"

#include <QSerialPort>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "clocks.h"
#include "comPort.h"
#include "frame.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto listPollPeriod = std::chrono::milliseconds(250);  // port list while watching
constexpr int readWaitMs = 25;        // longest wait on the port before requests are checked again
constexpr auto reopenPeriod = std::chrono::seconds(1);  // after a read failure

// Qt reports a vanished peer as ReadError (over and over) or as ResourceError.
bool isFailure(QSerialPort::SerialPortError e) {
  return e == QSerialPort::ReadError || e == QSerialPort::ResourceError;
}

const QString textSaved = QStringLiteral("Connection terminated and data saved!");
const QString textTerminated = QStringLiteral("Connection terminated!");
const QString textOccupied = QStringLiteral("Port is occuped!");
const QString textNoData = QStringLiteral("Can't receive data from MSP!");
const QString textListClear = QStringLiteral("None");

QString saveFailedText(const SaveOutcome& o) {
  QString text = QStringLiteral("Data save failed: ") + QString::fromStdString(o.error);
  if (!o.directory.empty()) text += QStringLiteral(" (in ") + QString::fromStdString(o.directory) + QLatin1Char(')');
  return text;
}

}  // namespace

QString rowCountText(std::size_t rows) {
  return rows == 1 ? QStringLiteral("1 row") : QStringLiteral("%1 rows").arg(static_cast<qulonglong>(rows));
}

void saySaved(const SavedFile& file) {
  std::cerr << "acdesk: saved " << rowCountText(file.rows).toStdString() << " to " << file.path << std::endl;
}

struct Thread_McuComToolHandle::State {
  State(Thread_McuComToolHandle* owner, std::unique_ptr<MeasurementLog> l) : q(owner), log(std::move(l)) {
    reader.followReplies();
  }

  Thread_McuComToolHandle* const q;
  const std::unique_ptr<MeasurementLog> log;

  // ---- shared with the window thread, under m ----
  std::mutex m;
  std::condition_variable wake;   // the worker waits here between polls; requests notify it
  std::condition_variable ended;  // gui_CoseCom waits here for the worker to finish the end
  bool dataTxRxEnFlg = false;
  bool portOpenClickFlg = false;
  std::optional<QString> comName;
  PortEntry openTarget;                       // device of the pending open
  std::map<QString, PortEntry> byDescription;  // from the last list shown to the window
  uint64_t endAsked = 0;                      // ends of connections asked for so far
  uint64_t endDone = 0;                       // ... and carried out by the worker
  bool workerRunning = false;
  LinkStatus status;  // what linkStatus() hands out
  QByteArray outgoing;  // bytes for the meter, from sendToMeter

  // ---- worker thread only ----
  PortList lastListPort;
  meterData reading;     // the latest reading; Counter never goes back
  PortEntry connected;   // device of the running connection, for reopening
  QString connectedName;
  FrameReader reader;     // only frames that pass its checks become readings; replies too
  uint64_t rejectedBefore = 0;  // the reader's refusals before this connection
  bool askConstants = false;  // the meter's constants are to be read at its next frame
  bool readFailed = false;  // "Can't receive data" was shown and no frame has come since

  bool requestPending() const { return portOpenClickFlg || endAsked > endDone; }
  bool connectionGoesOn() {
    std::lock_guard lk(m);
    return dataTxRxEnFlg && !requestPending() && !q->isInterruptionRequested();
  }
  // Waits up to `period`, less when the window asks for something or the thread is to stop.
  template <class Duration>
  void pause(Duration period) {
    std::unique_lock lk(m);
    wake.wait_for(lk, period, [&] { return requestPending() || q->isInterruptionRequested(); });
  }

  void step(COM& com);
  void watchPorts(COM& com);
  void openRequested(COM& com);
  void endConnection(COM& com, uint64_t ticket);
  void reopenLost(COM& com);
  enum class ReadEnd { Ended, Failed };
  ReadEnd Port_RxPacketDetect(COM& com);
  // Writes what the window has for the meter.
  void sendOutgoing(QSerialPort& port);
  void accept(meterData decoded);
  void flushRows();
  // Names the files written (made at start from journals of an earlier run when
  // `recovered`) and shows a failure.
  void reportSave(const SaveOutcome& o, bool recovered = false);
  // The status text at the end of a connection, after its save.
  void reportEnd(const SaveOutcome& saved);
  void updateCounts();
  void countRejected();
  // The line may lead to another meter now: its constants are not known until it says them.
  void forgetConstants();
  void setConnected(bool on, const QString& name = {});
};

namespace {

bool startLine(COM& com, const PortEntry& target) {
  if (!com.open_port(target.device, COM::lineBaudRate)) return false;
  if (com.send_start_byte()) return true;
  com.close_port();  // a meter that never got the start byte would stay silent
  return false;
}

}  // namespace

Thread_McuComToolHandle::Thread_McuComToolHandle(std::unique_ptr<MeasurementLog> log, QObject* parent)
    : QThread(parent), d(std::make_unique<State>(this, std::move(log))) {
  qRegisterMetaType<meterData>();
  d->log->excel_Init();
}

Thread_McuComToolHandle::~Thread_McuComToolHandle() {
  requestInterruption();
  {
    std::lock_guard lk(d->m);
    d->wake.notify_all();
  }
  wait();
}

void Thread_McuComToolHandle::gui_OpenCom(const QString& comName) {
  std::lock_guard lk(d->m);
  if (d->dataTxRxEnFlg) {
    // Switching: the running connection ends as Disconnect ends it, then the new port opens.
    d->dataTxRxEnFlg = false;
    ++d->endAsked;
  }
  const QString extracted = extractComName(comName);
  const auto known = d->byDescription.find(comName);
  if (known != d->byDescription.end()) {
    d->openTarget = known->second;
    d->comName = extracted.isEmpty() ? known->second.name : extracted;
  } else {
    // Not in the list (any more): open what the text names; an unknown text fails to open.
    const QString device = extracted.isEmpty() ? comName : extracted;
    d->openTarget = {comName, device, device};
    d->comName = device;
  }
  d->portOpenClickFlg = true;
  d->wake.notify_all();
}

void Thread_McuComToolHandle::gui_CoseCom() {
  std::unique_lock lk(d->m);
  d->dataTxRxEnFlg = false;
  if (!d->comName) return;  // no connection asked for since the last end
  d->comName.reset();
  d->portOpenClickFlg = false;  // an open not yet carried out is dropped with the connection
  const uint64_t ticket = ++d->endAsked;
  if (!d->workerRunning) {
    // No worker thread, so no port and no reading in flight: finish here.
    d->endDone = ticket;
    lk.unlock();
    emit signalComData(meterData::empty());
    emit signalComClosed();
    d->reportEnd(d->log->save());
    return;
  }
  d->wake.notify_all();
  d->ended.wait(lk, [&] { return d->endDone >= ticket || !d->workerRunning; });
}

void Thread_McuComToolHandle::requestStop() {
  requestInterruption();
  std::lock_guard lk(d->m);
  d->wake.notify_all();
}

void Thread_McuComToolHandle::sendToMeter(const QByteArray& bytes) {
  std::lock_guard lk(d->m);
  if (d->dataTxRxEnFlg) d->outgoing += bytes;
}

LinkStatus Thread_McuComToolHandle::linkStatus() const {
  std::lock_guard lk(d->m);
  return d->status;
}

MeasurementLog* Thread_McuComToolHandle::stoppedLog() { return isRunning() ? nullptr : d->log.get(); }

void Thread_McuComToolHandle::run() {
  COM com;  // the port object belongs to this thread
  {
    std::lock_guard lk(d->m);
    d->workerRunning = true;
  }
  // Rows an earlier run left in journals become workbooks before anything else.
  d->reportSave(d->log->recover(), true);
  d->updateCounts();
  while (!isInterruptionRequested()) d->step(com);

  // Stopped without a Disconnect first: nothing logged is lost.
  {
    std::lock_guard lk(d->m);
    d->dataTxRxEnFlg = false;
    d->portOpenClickFlg = false;
  }
  com.close_port();
  d->setConnected(false);
  // Also the rows of earlier failed saves: they are tried again at close.
  d->reportSave(d->log->save());
  std::lock_guard lk(d->m);
  d->comName.reset();
  d->endDone = d->endAsked;
  d->workerRunning = false;
  d->ended.notify_all();
}

void Thread_McuComToolHandle::State::step(COM& com) {
  std::unique_lock lk(m);
  if (endAsked > endDone) {
    const uint64_t ticket = endAsked;
    lk.unlock();
    endConnection(com, ticket);
    return;
  }
  if (portOpenClickFlg) {
    lk.unlock();
    openRequested(com);
    return;
  }
  const bool connectedNow = dataTxRxEnFlg;
  lk.unlock();

  if (!connectedNow) {
    watchPorts(com);
    pause(listPollPeriod);
  } else if (!com.isOpen()) {
    reopenLost(com);
  } else if (Port_RxPacketDetect(com) == ReadEnd::Failed) {
    com.close_port();
    reader.reset();
    if (connectionGoesOn()) {
      emit q->signalComLog(textNoData);
      readFailed = true;
    }
  }
}

void Thread_McuComToolHandle::State::reportSave(const SaveOutcome& o, bool recovered) {
  for (const SavedFile& f : o.files) {
    const QString path = QString::fromStdString(f.path);
    if (recovered) {
      const QString text = QStringLiteral("Recovered ") + rowCountText(f.rows) + QStringLiteral(" of an earlier run into ") + path;
      emit q->signalComLog(text);
      std::cerr << "acdesk: " << text.toStdString() << std::endl;
    } else {
      saySaved(f);
    }
  }
  if (o.attempted && !o.ok) {
    const QString text = saveFailedText(o);
    emit q->signalComLog(text);
    std::cerr << "acdesk: " << text.toStdString() << std::endl;
  }
  std::lock_guard lk(m);
  if (!o.files.empty()) {
    status.saves += o.files.size();
    status.savedPath = QString::fromStdString(o.files.back().path);
    status.savedRows = o.files.back().rows;
    status.savedRecovered = recovered;
  }
  if (o.attempted) status.saveFailed = !o.ok;
}

void Thread_McuComToolHandle::State::updateCounts() {
  const LogCounts c = log->counts();
  std::lock_guard lk(m);
  status.rows = c.rows;
  status.notOnDisk = c.notOnDisk;
  status.diskFailing = c.diskFailing;
}

void Thread_McuComToolHandle::State::setConnected(bool on, const QString& name) {
  std::lock_guard lk(m);
  status.connected = on;
  if (on) {
    status.port = name;
    status.connectedAtMs = monotonicMs();
    status.lastFrameMs = 0;
    status.framesRejected = 0;
    rejectedBefore = reader.counts().rejected;
  }
}

void Thread_McuComToolHandle::State::forgetConstants() {
  reader.forgetCalibration();
  askConstants = true;
  std::lock_guard lk(m);
  status.constantsTold = false;
}

void Thread_McuComToolHandle::State::countRejected() {
  const uint64_t rejected = reader.counts().rejected - rejectedBefore;
  const FrameReader::ConstantsInUse& inUse = reader.constantsInUse();
  std::lock_guard lk(m);
  status.framesRejected = rejected;
  status.constantsTold = inUse.told;
  status.calibrated = inUse.source == calibration_line::kRecord;
  status.recordCounter = inUse.counter;
}

void Thread_McuComToolHandle::State::watchPorts(COM& com) {
  const PortList now = com.list_port();
  if (now == lastListPort) return;
  {
    std::lock_guard lk(m);
    byDescription.clear();
    for (const PortEntry& e : now) byDescription.emplace(e.description, e);
  }
  emit q->signalComPort(textListClear);
  for (const PortEntry& e : now) emit q->signalComPort(e.description);
  lastListPort = now;
}

void Thread_McuComToolHandle::State::openRequested(COM& com) {
  PortEntry target;
  QString name;
  {
    std::lock_guard lk(m);
    portOpenClickFlg = false;
    target = openTarget;
    name = comName.value_or(QString());
  }
  log->excel_Init();
  updateCounts();
  const bool ok = startLine(com, target);
  emit q->signalComLog(ok ? QStringLiteral("Port ") + name + QStringLiteral(" open success!") : textOccupied);
  if (ok) {
    setConnected(true, name);
    forgetConstants();
    emit q->signalComOpened(name);
  }
  std::lock_guard lk(m);
  // A Disconnect or another Connect during the open leaves the port to the next step.
  dataTxRxEnFlg = ok && !requestPending();
  if (ok) {
    connected = target;
    connectedName = name;
    reader.reset();
    readFailed = false;
  }
}

void Thread_McuComToolHandle::State::endConnection(COM& com, uint64_t ticket) {
  reader.reset();  // a partial frame or reply is dropped
  {
    std::lock_guard lk(m);
    outgoing.clear();  // a command for the meter that has gone goes nowhere
  }
  emit q->signalComData(meterData::empty());
  emit q->signalComClosed();
  com.close_port();
  setConnected(false);
  {
    std::lock_guard lk(m);
    endDone = ticket;
  }
  ended.notify_all();
  // The last row is written; gui_CoseCom has returned, so the save never holds up the window.
  // Only a file written is called saved.
  reportEnd(log->save());
  updateCounts();
}

void Thread_McuComToolHandle::State::reportEnd(const SaveOutcome& saved) {
  reportSave(saved);
  // A failure stays in view; only a file written is called saved.
  if (saved.ok) emit q->signalComLog(saved.wroteFile() ? textSaved : textTerminated);
}

void Thread_McuComToolHandle::State::reopenLost(COM& com) {
  pause(reopenPeriod);
  if (!connectionGoesOn()) return;
  const bool reopened = startLine(com, connected);
  if (reopened) {
    reader.reset();
    forgetConstants();
  }
  {
    std::lock_guard lk(m);
    ++status.reopenAttempts;
  }
  if (reopened) emit q->signalComReopened();
}

Thread_McuComToolHandle::State::ReadEnd Thread_McuComToolHandle::State::Port_RxPacketDetect(COM& com) {
  QSerialPort& port = *com.port();
  std::vector<Received> cut;
  while (connectionGoesOn()) {
    sendOutgoing(port);
    if (port.bytesAvailable() == 0) {
      if (!port.waitForReadyRead(readWaitMs)) {
        if (isFailure(port.error())) return ReadEnd::Failed;
        flushRows();
        continue;
      }
    }
    const QByteArray bytes = port.readAll();
    if (isFailure(port.error())) return ReadEnd::Failed;
    reader.feed({reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())}, cut);
    // A meter that sends frames is asked for its constants (the reply comes between frames):
    // from it on, frames are checked against them (the reader follows the replies).
    if (askConstants && std::any_of(cut.begin(), cut.end(), [](const Received& r) { return r.kind == Received::Kind::frame; })) {
      askConstants = false;
      uint8_t command[calibration_line::kMaxCommandSize];
      const uint8_t size = calibration_line::encodeCommand(calibration_line::kRead, nullptr, command);
      std::lock_guard lk(m);
      outgoing.append(reinterpret_cast<const char*>(command), size);
    }
    // The replies of a read are told before its readings.
    for (const Received& r : cut) {
      if (r.kind == Received::Kind::reply)
        emit q->signalCalibrationReply(QByteArray(reinterpret_cast<const char*>(r.bytes.data()), frameSize));
    }
    countRejected();
    for (const Received& r : cut) {
      if (r.kind != Received::Kind::frame) continue;
      if (!connectionGoesOn()) return ReadEnd::Ended;  // after Disconnect nothing more is shown or logged
      meterData reading;
      decodeFields(r.bytes, reading);
      emit q->signalComFrame(QByteArray(reinterpret_cast<const char*>(r.bytes.data()), frameSize));
      accept(reading);
    }
    cut.clear();
    flushRows();
  }
  return ReadEnd::Ended;
}

void Thread_McuComToolHandle::State::sendOutgoing(QSerialPort& port) {
  QByteArray bytes;
  {
    std::lock_guard lk(m);
    bytes.swap(outgoing);
  }
  if (bytes.isEmpty()) return;
  port.write(bytes);
  port.waitForBytesWritten(readWaitMs);
}

void Thread_McuComToolHandle::State::flushRows() {
  reportSave(log->flushRows());
  updateCounts();
}

void Thread_McuComToolHandle::State::accept(meterData decoded) {
  decoded.Counter = reading.Counter + 1;
  decoded.receivedAtMs = wallClockMs();
  reading = decoded;
  const int64_t now = monotonicMs();
  int64_t silentForMs = 0;
  {
    std::lock_guard lk(m);
    silentForMs = now - (status.lastFrameMs != 0 ? status.lastFrameMs : status.connectedAtMs);
    status.lastFrameMs = now;
  }
  if (readFailed) {
    // The failure text stays in the status field until something replaces it.
    readFailed = false;
    emit q->signalComLog(QStringLiteral("Receiving data from ") + connectedName + QStringLiteral(" again after ") +
                         QString::number(silentForMs / 1000) + QStringLiteral(" s"));
  }
  // Logged before it is shown, so that the status bar's row count never lags the reading.
  if (q->excelSaveFlg.load() == 1) {
    reportSave(log->Excel_MeterDataHandle(reading));
    updateCounts();
  }
  emit q->signalComData(reading);
}
