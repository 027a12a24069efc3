#include "comPort.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QSet>
#include <chrono>

#include "clocks.h"
#include "frame.h"
#include "meterLine.h"
#include "sim_ports.h"

QString extractComName(const QString& description) {
  // Longest alternative first, tried at each position from the left.
  static const QRegularExpression pattern(QStringLiteral("COM[0-9][0-9][0-9]|COM[0-9][0-9]|COM[0-9]"));
  return pattern.match(description).captured(0);
}

namespace {

// Many ports have no description; some descriptions already name the port.
QString describe(const QSerialPortInfo& info) {
  const QString text = info.description().trimmed();
  if (text.isEmpty()) return info.portName();
  if (text.contains(info.portName())) return text;
  return text + QStringLiteral(" (") + info.portName() + QLatin1Char(')');
}

// Changes whenever a serial device comes or goes or udev records a description for one.
QByteArray deviceFingerprint() {
  QByteArray f;
#ifdef Q_OS_LINUX
  for (const char* dir : {"/dev", "/run/udev/data"}) {
    struct stat st {};
    if (stat(dir, &st) == 0) {
      f += QByteArray::number(static_cast<qint64>(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(static_cast<qint64>(st.st_mtim.tv_nsec)) + ';';
    }
  }
  if (DIR* d = opendir("/sys/class/tty")) {
    while (const dirent* e = readdir(d)) f += QByteArray(e->d_name) + '/';
    closedir(d);
  }
#endif
  return f;
}

QString identity(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return canonical.isEmpty() ? path : canonical;
}

}  // namespace

COM::COM() = default;
COM::~COM() { close_port(); }

PortList COM::platformPorts() {
  constexpr qint64 refreshMs = 5000;  // a description may change with no other sign
  const qint64 now = monotonicMs();
  QByteArray fingerprint = deviceFingerprint();
  if (cachedAtMs >= 0 && !fingerprint.isEmpty() && fingerprint == cachedFingerprint && now - cachedAtMs < refreshMs) {
    return cachedPorts;
  }
  PortList ports;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
    ports.append({describe(info), info.systemLocation(), info.portName()});
  cachedPorts = ports;
  cachedFingerprint = std::move(fingerprint);
  cachedAtMs = now;
  return ports;
}

PortList COM::list_port() {
  PortList ports;
  QSet<QString> seen;
  for (const PortEntry& p : platformPorts()) {
    const QString id = identity(p.device);
    if (seen.contains(id)) continue;
    seen.insert(id);
    ports.append(p);
  }

  // Neither listed nor opened: a link whose simulator has ended may lead into another
  // program's pty by now.
  for (const sim_ports::Meter& meter : sim_ports::published()) {
    const QString name = QFile::decodeName(QByteArray::fromStdString(meter.name));
    const QString link = QFile::decodeName(QByteArray::fromStdString(meter.link));
    const QString id = identity(link);
    if (seen.contains(id)) continue;
    seen.insert(id);
    ports.append({QStringLiteral("Simulated meter (") + name + QLatin1Char(')'), link, name});
  }
  return ports;
}

bool COM::open_port(const QString& com, qint32 baudRate) {
  close_port();
  std::string device, error;
  if (!resolvePort(QFile::encodeName(com).toStdString(), device, error)) {
    lastError = QString::fromStdString(error);
    return false;
  }
  const std::string problem = deviceProblem(device);
  if (!problem.empty()) {
    lastError = QString::fromStdString(problem);
    return false;
  }
  ser = std::make_unique<QSerialPort>();
  ser->setPortName(QFile::decodeName(QByteArray::fromStdString(device)));
  if (!ser->open(QIODevice::ReadWrite)) {
    lastError = ser->errorString();
    return false;
  }
  // A line that refuses a setting would be read at its old one (a rate it had, 7 bits):
  // that is a failed open, with the setting and the system's reason.
  QSerialPort& port = *ser;
  const auto asked = [&](LineSetting setting) {
    switch (setting) {
      case LineSetting::bitRate: return port.setBaudRate(baudRate);
      case LineSetting::dataBits: return port.setDataBits(QSerialPort::Data8);
      case LineSetting::parity: return port.setParity(QSerialPort::NoParity);
      case LineSetting::stopBits: return port.setStopBits(QSerialPort::OneStop);
      case LineSetting::flowControl: return port.setFlowControl(QSerialPort::NoFlowControl);
    }
    return false;
  };
  for (const LineSetting setting : lineSettings) {
    if (!asked(setting)) {
      lastError = QString::fromStdString(refusedText(setting, baudRate, port.errorString().toStdString()));
      port.close();
      return false;
    }
  }
  port.clearError();
  lastError.clear();
  return true;
}

bool COM::send_start_byte() {
  constexpr int writeWaitMs = 500;
  if (!isOpen()) {
    lastError = QStringLiteral("the port is not open");
    return false;
  }
  const char b = static_cast<char>(startByte);
  if (ser->write(&b, 1) == 1 && ser->waitForBytesWritten(writeWaitMs)) return true;
  lastError = ser->errorString();
  return false;
}

void COM::close_port() {
  if (ser && ser->isOpen()) ser->close();
}

bool COM::isOpen() const { return ser && ser->isOpen(); }

QString COM::errorString() const { return lastError; }
