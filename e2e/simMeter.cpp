#include "simMeter.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QtTest>

SimMeter::SimMeter(QString runtimeDir, QString name) : runtimeDir_(std::move(runtimeDir)), name_(std::move(name)) {}

SimMeter::~SimMeter() {
  if (running()) terminate();
}

QString SimMeter::link() const { return runtimeDir_ + QStringLiteral("/acfront/ports/") + name_; }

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
  // Published: the link exists and leads to a device (a link left by a killed run does not).
  const bool published = QTest::qWaitFor(
      [&] { return !running() || QFileInfo(link()).exists(); }, timeoutMs);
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
