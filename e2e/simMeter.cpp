#include "simMeter.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QtTest>

#include "sim_ports.h"

SimMeter::SimMeter(QString runtimeDir, QString name) : runtimeDir_(std::move(runtimeDir)), name_(std::move(name)) {}

SimMeter::~SimMeter() {
  if (running()) terminate();
}

QString SimMeter::link() const {
  const std::string dir = sim_ports::directoryFor(QFile::encodeName(runtimeDir_).toStdString());
  return QFile::decodeName(QByteArray::fromStdString(sim_ports::linkPath(dir, QFile::encodeName(name_).toStdString())));
}

bool SimMeter::start(const QStringList& args, int timeoutMs) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir_);
  process_.setProcessEnvironment(env);
  process_.setProgram(QStringLiteral(AC_SIM));
  process_.setArguments(QStringList{QStringLiteral("--pty"), QStringLiteral("--name"), name_} + args);
  process_.setStandardInputFile(QProcess::nullDevice());
  process_.start();
  if (!process_.waitForStarted(timeoutMs)) {
    error_ = QStringLiteral("not started: ") + process_.errorString();
    return false;
  }
  // Published once it says so: a link left by a killed run may still lead to a device,
  // since pty numbers are reused at once.
  QByteArray said;
  const bool published = QTest::qWaitFor(
      [&] {
        said += process_.readAllStandardOutput();
        return !running() || said.contains("published for acdesk");
      },
      timeoutMs);
  if (!published || !running()) {
    error_ = QStringLiteral("not published: ") + QString::fromLocal8Bit(diagnostics());
    return false;
  }
  return true;
}

void SimMeter::kill() {
  process_.kill();
  process_.waitForFinished(30000);
}

bool SimMeter::terminate(int timeoutMs) {
  process_.terminate();
  return waitForExit(timeoutMs);
}

bool SimMeter::waitForExit(int timeoutMs) {
  return QTest::qWaitFor([&] { return !running(); }, timeoutMs);
}

QByteArray SimMeter::diagnostics() {
  err_ += process_.readAllStandardError();
  return err_;
}
