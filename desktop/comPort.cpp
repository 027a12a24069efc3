#include "comPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QSet>
#include <chrono>

QString extractComName(const QString& description) {
  // Longest alternative first, tried at each position from the left.
  static const QRegularExpression pattern(QStringLiteral("COM[0-9][0-9][0-9]|COM[0-9][0-9]|COM[0-9]"));
  return pattern.match(description).captured(0);
}

QString simulatorPortsDir() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime + QStringLiteral("/acfront/ports");
  return QStringLiteral("/tmp/acfront-%1/ports").arg(getuid());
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

// A running simulator holds a write lock on <ports dir>/.<name>.lock. A link whose lock file
// is there but unheld was left by a killed run, and its pty number may since belong to
// another program (numbers are reused at once): such a link is neither listed nor opened.
// A link without a lock file is taken at its word.
bool simulatorGone(const QFileInfo& link) {
  if (!link.isSymLink()) return false;
  const QByteArray lock = QFile::encodeName(link.absolutePath() + QStringLiteral("/.") + link.fileName() +
                                            QStringLiteral(".lock"));
  const int fd = ::open(lock.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return !held;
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
  const qint64 now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

  const QDir dir(simulatorPortsDir());
  const QFileInfoList links = dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& link : links) {
    if (!link.isSymLink() || !link.exists() || simulatorGone(link)) continue;  // exists() follows the link
    const QString id = identity(link.absoluteFilePath());
    if (seen.contains(id)) continue;
    seen.insert(id);
    ports.append({QStringLiteral("Simulated meter (") + link.fileName() + QLatin1Char(')'), link.absoluteFilePath(),
                  link.fileName()});
  }
  return ports;
}

bool COM::open_port(const QString& com, qint32 baudRate) {
  close_port();
  if (simulatorGone(QFileInfo(com))) {
    lastError = QStringLiteral("the simulated meter has gone");
    return false;
  }
  ser = std::make_unique<QSerialPort>();
  ser->setPortName(com);
  if (!ser->open(QIODevice::ReadWrite)) {
    lastError = ser->errorString();
    return false;
  }
  // Set once open, so that a line that refuses one of them (a pseudo-terminal may refuse a
  // bit rate) stays usable: the open itself succeeded.
  ser->setBaudRate(baudRate);
  ser->setDataBits(QSerialPort::Data8);
  ser->setParity(QSerialPort::NoParity);
  ser->setStopBits(QSerialPort::OneStop);
  ser->setFlowControl(QSerialPort::NoFlowControl);
  ser->clearError();
  lastError.clear();
  return true;
}

void COM::close_port() {
  if (ser && ser->isOpen()) ser->close();
}

bool COM::isOpen() const { return ser && ser->isOpen(); }

QString COM::errorString() const { return lastError; }
