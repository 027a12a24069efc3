// acdesk as a process of its own (acdesk_driven, AC_ACDESK_DRIVEN: the program with a driver
// for its widgets), asked over its standard input and answering on its standard error.
#pragma once

#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

class DrivenDesk {
 public:
  // `out`: where its standard output goes (empty: a pipe to this test).
  DrivenDesk(const QString& work, const QString& runtime, const QString& out = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p_.setProcessEnvironment(env);
    p_.setWorkingDirectory(work);
    p_.setReadChannel(QProcess::StandardError);  // the driver answers there
    if (!out.isEmpty()) p_.setStandardOutputFile(out);
    p_.start(QStringLiteral(AC_ACDESK_DRIVEN), QStringList());
    p_.waitForStarted(10000);
  }
  ~DrivenDesk() {
    if (p_.state() != QProcess::NotRunning) {
      p_.kill();
      p_.waitForFinished(10000);
    }
  }

  // Sends a command and returns the text of its answer ("driver: <what> <text>"); a null
  // string when none comes.
  QString ask(const QString& command, const QString& what) {
    p_.write((command + QLatin1Char('\n')).toUtf8());
    const QByteArray prefix = "driver: " + what.toUtf8();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
      for (int at; (at = pending_.indexOf('\n')) >= 0;) {
        const QByteArray line = pending_.left(at);
        pending_.remove(0, at + 1);
        if (line.startsWith(prefix)) return QString::fromUtf8(line.mid(prefix.size())).trimmed();
      }
      readErr();
      if (pending_.contains('\n')) continue;
      if (!p_.waitForReadyRead(200) && p_.state() == QProcess::NotRunning) break;
    }
    return {};
  }
  QString status() { return ask(QStringLiteral("status"), QStringLiteral("status")); }
  int counter() { return ask(QStringLiteral("counter"), QStringLiteral("counter")).toInt(); }

  bool connectLogging(const QString& entry) {
    return ask(QStringLiteral("choose ") + entry, QStringLiteral("chosen")).isEmpty() &&
           !ask(QStringLiteral("click logging"), QStringLiteral("clicked")).isNull() &&
           !ask(QStringLiteral("click connect"), QStringLiteral("clicked")).isNull() &&
           QTest::qWaitFor([&] { return status() == QLatin1String("Port bench open success!"); }, 10000);
  }

  void signal(int signo) { ::kill(static_cast<pid_t>(p_.processId()), signo); }
  bool waitForExit(int ms = 30000) { return p_.waitForFinished(ms); }
  QProcess& process() { return p_; }
  // Everything it wrote on standard error (the driver's answers and acdesk's own lines).
  QByteArray errors() {
    readErr();
    return err_;
  }

 private:
  void readErr() {
    const QByteArray more = p_.readAllStandardError();
    err_ += more;
    pending_ += more;
  }
  QProcess p_;
  QByteArray err_, pending_;
};

