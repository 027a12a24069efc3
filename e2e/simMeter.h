// acfront-sim as a child process of a test, publishing its pty in a runtime directory of
// the test's own.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

class SimMeter {
 public:
  // `runtimeDir` becomes the simulator's XDG_RUNTIME_DIR; `name` is its published name.
  SimMeter(QString runtimeDir, QString name);
  ~SimMeter();
  SimMeter(const SimMeter&) = delete;
  SimMeter& operator=(const SimMeter&) = delete;

  // Starts acfront-sim --pty --name <name> plus `args` and waits (up to timeoutMs) until the
  // pty is published. False, with the reason in error(), when it is not.
  bool start(const QStringList& args, int timeoutMs = 30000);
  // SIGKILL, as a crash or a pulled cable ends the meter: the published link stays behind.
  void kill();
  // SIGTERM and the wait for the exit. False when it did not end within timeoutMs.
  bool terminate(int timeoutMs = 30000);
  // Waits for the simulator to end by itself.
  bool waitForExit(int timeoutMs);

  bool running() const { return process_.state() != QProcess::NotRunning; }
  int exitCode() const { return process_.exitCode(); }
  QProcess::ExitStatus exitStatus() const { return process_.exitStatus(); }
  // The entry acdesk lists for this simulator.
  QString listed() const { return QStringLiteral("Simulated meter (") + name_ + QLatin1Char(')'); }
  QString link() const;
  QString error() const { return error_; }
  // What the simulator wrote on standard error.
  QByteArray diagnostics();

 private:
  QString runtimeDir_;
  QString name_;
  QProcess process_;
  QString error_;
  QByteArray err_;
};
