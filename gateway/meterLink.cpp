#include "meterLink.h"

#include <sys/ioctl.h>

#include <QFileInfo>
#include <QSerialPort>
#include <chrono>
#include <cstdio>

#include "comPort.h"

namespace {

constexpr qint32 lineBaudRate = 115200;

int64_t monotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

MeterLink::MeterLink(MeterSpec spec, Callbacks callbacks, QObject* parent)
    : QObject(parent), spec_(std::move(spec)), cb_(std::move(callbacks)), com_(std::make_unique<COM>()) {
  reopen_.setInterval(reopenMs);
  connect(&reopen_, &QTimer::timeout, this, &MeterLink::tryOpen);
  partial_.setSingleShot(true);
  partial_.setInterval(static_cast<int>(FrameReader::idleGapMs) + 5);
  connect(&partial_, &QTimer::timeout, this, &MeterLink::checkPartial);
  silence_.setInterval(1000);
  connect(&silence_, &QTimer::timeout, this, &MeterLink::checkSilence);
}

MeterLink::~MeterLink() { stop(); }

std::string MeterLink::devicePath() const {
  if (!spec_.simulated()) return spec_.device;
  return (simulatorPortsDir() + QLatin1Char('/') + QString::fromStdString(spec_.simName)).toStdString();
}

void MeterLink::start() {
  stopped_ = false;
  tryOpen();
  if (!open_) reopen_.start();
}

void MeterLink::stop() {
  stopped_ = true;
  reopen_.stop();
  partial_.stop();
  silence_.stop();
  com_->close_port();
  open_ = false;
  online_ = false;
}

void MeterLink::problem(const std::string& text) {
  if (text == lastProblem_) return;
  lastProblem_ = text;
  cb_.log("meter " + spec_.id + ": " + text);
}

void MeterLink::setOnline(bool online) {
  if (online == online_) return;
  online_ = online;
  if (cb_.availability) cb_.availability(online);
}

bool MeterLink::sendStartByte() {
  QSerialPort* port = com_->port();
  const char b = static_cast<char>(startByte);
  lastStartByteMs_ = monotonicMs();
  if (port->write(&b, 1) != 1) return false;
  port->flush();
  return port->error() == QSerialPort::NoError;
}

void MeterLink::tryOpen() {
  if (stopped_ || open_) return;
  const std::string device = devicePath();
  if (spec_.simulated() && !QFileInfo(QString::fromStdString(device)).exists()) {
    problem("no simulated meter \"" + spec_.simName + "\" is running (nothing published as " + device +
            "); trying again every second");
    return;
  }
  if (!com_->open_port(QString::fromStdString(device), lineBaudRate)) {
    const std::string why = com_->errorString().toStdString();
    if (spec_.simulated()) {
      problem("the simulated meter \"" + spec_.simName + "\" cannot be opened (" + why + "); trying again every second");
    } else {
      problem("cannot open " + device + ": " + why + "; trying again every second");
    }
    return;
  }
  QSerialPort* port = com_->port();
  connect(port, &QSerialPort::readyRead, this, &MeterLink::readBytes);
  connect(port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
    if (e == QSerialPort::NoError || e == QSerialPort::TimeoutError || !open_) return;
    const std::string why = com_->port()->errorString().toStdString();
    // Closing the port inside its own signal is left to the next pass of the event loop.
    QTimer::singleShot(0, this, [this, why] { fail(why); });
  });
  if (!sendStartByte()) {
    const std::string why = port->errorString().toStdString();
    com_->close_port();
    problem("cannot send the start byte to " + device + ": " + why + "; trying again every second");
    return;
  }
  open_ = true;
  reopen_.stop();
  reader_.reset();
  badSeen_ = reader_.counts().badHeader;
  lastFrameMs_ = lastReadMs_ = monotonicMs();
  silence_.start();
  lastProblem_.clear();
  cb_.log("meter " + spec_.id + ": " + device + " open, start byte sent");
}

void MeterLink::fail(const std::string& why) {
  if (!open_ || stopped_) return;
  com_->close_port();
  open_ = false;
  partial_.stop();
  silence_.stop();
  reader_.reset();
  setOnline(false);
  problem("line lost (" + why + "); trying again every second");
  reopen_.start();
}

void MeterLink::readBytes() {
  if (!open_) return;
  QSerialPort* port = com_->port();
  const QByteArray bytes = port->readAll();
  if (bytes.isEmpty()) return;
  const int64_t now = monotonicMs();
  // The bytes may have waited while the loop was busy: only checkPartial, which finds the
  // line empty, may call a gap silence.
  reader_.feed({reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())},
               lastReadMs_, now, decoded_);
  lastReadMs_ = now;
  const uint64_t bad = reader_.counts().badHeader;
  if (bad != badSeen_ && decoded_.empty()) {
    problem("bytes arrive that are no frames (" + std::to_string(bad - badSeen_) +
            " chunks of 39 bytes dropped so far); is this a meter?");
  }
  if (!decoded_.empty()) {
    if (bad != badSeen_) {
      cb_.log("meter " + spec_.id + ": frames again after " + std::to_string(bad - badSeen_) +
              " chunks of 39 bytes that were none");
      badSeen_ = bad;
    }
    lastFrameMs_ = now;
    if (!lastProblem_.empty()) lastProblem_.clear();
    setOnline(true);
    const int64_t wall = wallMs();
    for (const meterData& d : decoded_) cb_.reading(d, wall);
    decoded_.clear();
  }
  if (reader_.pending() > 0 && !partial_.isActive()) partial_.start();
}

void MeterLink::checkPartial() {
  if (!open_ || reader_.pending() == 0) return;
  QSerialPort* port = com_->port();
  int waiting = 0;
  if (port->bytesAvailable() > 0 || (::ioctl(port->handle(), FIONREAD, &waiting) == 0 && waiting > 0)) {
    partial_.start();  // not silence: bytes wait to be read
    return;
  }
  reader_.expire(monotonicMs());
  if (reader_.pending() > 0) partial_.start();
}

void MeterLink::checkSilence() {
  if (!open_) return;
  const int64_t now = monotonicMs();
  if (now - lastFrameMs_ <= silenceMs) return;
  setOnline(false);
  if (now - lastStartByteMs_ >= silenceMs) {
    if (!sendStartByte()) {
      fail(com_->port()->errorString().toStdString());
      return;
    }
    problem("no frame for more than " + std::to_string(silenceMs / 1000) + " s; sending the start byte again every " +
            std::to_string(silenceMs / 1000) + " s");
  }
}
