#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QtTest>

namespace {

constexpr int waitMs = 15000;

bool run(const QString& program, const QStringList& args, const QString& workDir, QString& error) {
  QProcess p;
  p.setWorkingDirectory(workDir);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(waitMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    error = program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
            QString::fromLocal8Bit(p.readAll());
    return false;
  }
  return true;
}

}  // namespace

quint16 freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  quint16 port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

Broker::Broker(Config config) : config_(std::move(config)) {}

Broker::~Broker() { stop(); }

QString Broker::caFile() const { return dir_.filePath(QStringLiteral("ca.pem")); }
QString Broker::otherCaFile() const { return dir_.filePath(QStringLiteral("other-ca.pem")); }

QByteArray Broker::log() {
  log_ += process_.readAllStandardError();
  return log_;
}

bool Broker::makeCertificates() {
  const QString d = dir_.path();
  const QString openssl = QStringLiteral("openssl");
  const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
  QFile ext(dir_.filePath(QStringLiteral("server.ext")));
  if (!ext.open(QIODevice::WriteOnly)) return false;
  ext.write("subjectAltName=" + config_.certificateFor.toUtf8() + "\nbasicConstraints=CA:FALSE\n");
  ext.close();
  return run(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                          QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                      QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                      QStringLiteral("-subj"), QStringLiteral("/CN=acgate test CA")},
             d, error_) &&
         run(openssl, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                          QStringList{QStringLiteral("-keyout"), QStringLiteral("other-ca.key"), QStringLiteral("-out"),
                                      QStringLiteral("other-ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                      QStringLiteral("-subj"), QStringLiteral("/CN=another CA")},
             d, error_) &&
         run(openssl, QStringList{QStringLiteral("req")} + ec +
                          QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                      QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                      QStringLiteral("/CN=127.0.0.1")},
             d, error_) &&
         run(openssl,
             {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
              QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
              QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
              QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
             d, error_);
}

bool Broker::writeConfig() {
  QByteArray c;
  // Run as root (as in a container), the broker would switch to its own user, who cannot
  // read this directory.
  if (const passwd* pw = getpwuid(getuid())) c += "user " + QByteArray(pw->pw_name) + "\n";
  c += "per_listener_settings false\n";
  c += "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  c += "connection_messages true\nmax_queued_messages 0\n";
  if (config_.persistent) {
    c += "persistence true\npersistence_location " + QFile::encodeName(dir_.path()) + "/\n";
  } else {
    c += "persistence false\n";
  }
  if (config_.user.isEmpty()) {
    c += "allow_anonymous true\n";
  } else {
    c += "allow_anonymous false\npassword_file " + QFile::encodeName(dir_.filePath(QStringLiteral("passwd"))) + '\n';
  }
  c += "listener " + QByteArray::number(port_) + " 127.0.0.1\n";
  if (config_.tls) {
    c += "listener " + QByteArray::number(tlsPort_) + " 127.0.0.1\n";
    c += "cafile " + QFile::encodeName(caFile()) + '\n';
    c += "certfile " + QFile::encodeName(dir_.filePath(QStringLiteral("server.pem"))) + '\n';
    c += "keyfile " + QFile::encodeName(dir_.filePath(QStringLiteral("server.key"))) + '\n';
  }
  QFile f(dir_.filePath(QStringLiteral("mosquitto.conf")));
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(c);
  return true;
}

bool Broker::start() {
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary directory");
    return false;
  }
  if (port_ == 0) {
    port_ = freeLoopbackPort();
    if (config_.tls) {
      tlsPort_ = freeLoopbackPort();
      if (!makeCertificates()) return false;
    }
    if (!config_.user.isEmpty() &&
        !run(QStringLiteral("mosquitto_passwd"),
             {QStringLiteral("-b"), QStringLiteral("-c"), dir_.filePath(QStringLiteral("passwd")), config_.user,
              config_.password},
             dir_.path(), error_)) {
      return false;
    }
    if (!writeConfig()) {
      error_ = QStringLiteral("cannot write the broker's configuration");
      return false;
    }
  }
  process_.setProgram(QStringLiteral("mosquitto"));
  process_.setArguments({QStringLiteral("-c"), dir_.filePath(QStringLiteral("mosquitto.conf"))});
  process_.setStandardInputFile(QProcess::nullDevice());
  process_.start();
  if (!process_.waitForStarted(waitMs)) {
    error_ = QStringLiteral("mosquitto not started: ") + process_.errorString();
    return false;
  }
  const int from = log().size();
  const bool up = QTest::qWaitFor(
      [&] { return process_.state() == QProcess::NotRunning || log().indexOf(" running", from) >= 0; }, waitMs);
  if (!up || process_.state() == QProcess::NotRunning) {
    error_ = QStringLiteral("mosquitto did not come up: ") + QString::fromLocal8Bit(log());
    return false;
  }
  return true;
}

bool Broker::stop() {
  if (process_.state() == QProcess::NotRunning) return true;
  process_.terminate();
  const bool ended = process_.waitForFinished(waitMs);
  log();
  if (!ended) {
    process_.kill();
    process_.waitForFinished(waitMs);
  }
  return ended;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

SilentListener::~SilentListener() {
  for (int fd : taken_) ::close(fd);
  ::close(fd_);
}

int SilentListener::connections() {
  for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(fd);
  return static_cast<int>(taken_.size());
}
