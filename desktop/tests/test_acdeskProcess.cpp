// acdesk as a process of its own (acdesk_driven: the program with a driver for its widgets),
// ended by real signals: SIGKILL loses no row that was on disk, SIGINT, SIGTERM and SIGHUP
// save before the exit, and a closed standard output ends nothing.
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include "window_session.h"

namespace {

QStringList journals(const QString& dir) { return QDir(dir).entryList({"*.journal"}, QDir::Files, QDir::Name); }

class DrivenDesk {
 public:
  DrivenDesk(const QString& work, const QString& runtime) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p_.setProcessEnvironment(env);
    p_.setWorkingDirectory(work);
    p_.setReadChannel(QProcess::StandardError);  // the driver answers there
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

// A working directory for acdesk and a runtime directory where the meter is published.
struct Dirs {
  QTemporaryDir work, runtime;
  bool published = qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  PublishedPty meter{QStringLiteral("bench")};
};

}  // namespace

class ProcessTest : public QObject {
  Q_OBJECT

 private slots:
  void sigkill_loses_no_row_that_was_on_disk() {
    Dirs d;
    QVERIFY(d.meter.ok());
    std::vector<Row> sent;
    int atLeast = 0;  // readings shown more than a second before the kill
    {
      DrivenDesk desk(d.work.path(), d.runtime.path());
      QVERIFY(desk.connectLogging(kPort));
      // A meter at ten frames a second, the window watched as it goes.
      QElapsedTimer t;
      t.start();
      std::vector<std::pair<qint64, int>> shown;
      for (int k = 1; k <= 40; ++k) {
        QVERIFY(d.meter.send(frame(k)));
        sent.push_back(row(k));
        QTest::qWait(100);  // the meter's pace
        shown.emplace_back(t.elapsed(), desk.counter());
      }
      const qint64 killedAt = t.elapsed();
      desk.signal(SIGKILL);
      QVERIFY(desk.waitForExit());
      QCOMPARE(desk.process().exitStatus(), QProcess::CrashExit);
      for (const auto& [when, counter] : shown)
        if (when <= killedAt - 1000) atLeast = counter;
    }
    QCOMPARE(journals(d.work.path()).size(), 1);
    QVERIFY(workbooks(d.work.path()).isEmpty());

    DrivenDesk next(d.work.path(), d.runtime.path());
    QString said;
    QVERIFY(QTest::qWaitFor([&] { return (said = next.status()).startsWith(QStringLiteral("Recovered ")); }, 20000));
    QCOMPARE(workbooks(d.work.path()).size(), 1);
    const QString file = d.work.path() + QLatin1Char('/') + workbooks(d.work.path())[0];
    const XlsxContent x = readXlsx(file);
    const int rows = x.maxRow - 1;
    QCOMPARE(said, QStringLiteral("Recovered %1 rows of an earlier run into ").arg(rows) + file);
    const QString bar = QStringLiteral("Recovered %1 rows into ").arg(rows) + file;
    QVERIFY(QTest::qWaitFor([&] { return next.ask(QStringLiteral("saved"), QStringLiteral("saved")) == bar; }, 5000));
    qInfo("kill -9 after %zu frames: %d rows recovered, %d were shown a second or more before the kill",
          sent.size(), rows, atLeast);
    QVERIFY2(rows >= atLeast, qPrintable(QStringLiteral("%1 rows, %2 expected").arg(rows).arg(atLeast)));
    QVERIFY(rows <= int(sent.size()));
    QCOMPARE(xlsxMismatch(x, std::vector<Row>(sent.begin(), sent.begin() + rows)), QString());
    QCOMPARE(journals(d.work.path()), QStringList());
    QVERIFY(next.errors().contains("acdesk: Recovered "));
  }

  void quit_signals_save_before_the_exit_data() {
    QTest::addColumn<int>("signo");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
  }
  void quit_signals_save_before_the_exit() {
    QFETCH(int, signo);
    Dirs d;
    DrivenDesk desk(d.work.path(), d.runtime.path());
    QVERIFY(desk.connectLogging(kPort));
    for (int k = 1; k <= 3; ++k) QVERIFY(d.meter.send(frame(k)));
    QVERIFY(QTest::qWaitFor([&] { return desk.counter() == 3; }, 10000));
    desk.signal(signo);
    QVERIFY(desk.waitForExit());
    QCOMPARE(desk.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(desk.process().exitCode(), 0);
    QVERIFY(desk.process().readAllStandardOutput().contains("Close event"));
    QCOMPARE(filesHold(d.work.path(), {{row(1), row(2), row(3)}}), QString());
    QCOMPARE(journals(d.work.path()), QStringList());
    QVERIFY2(desk.errors().contains("acdesk: saved 3 rows to "), desk.errors().constData());
  }

  void a_closed_standard_output_ends_nothing() {
    Dirs d;
    DrivenDesk desk(d.work.path(), d.runtime.path());
    desk.process().closeReadChannel(QProcess::StandardOutput);  // as `acdesk | head -2` ends
    QVERIFY2(desk.connectLogging(kPort), desk.errors().constData());
    for (int k = 1; k <= 3; ++k) QVERIFY(d.meter.send(frame(k)));  // each row prints a line
    QVERIFY(QTest::qWaitFor([&] { return desk.counter() == 3; }, 10000));
    QCOMPARE(desk.process().state(), QProcess::Running);
    desk.process().write("close\n");
    QVERIFY(desk.waitForExit());
    QCOMPARE(desk.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(filesHold(d.work.path(), {{row(1), row(2), row(3)}}), QString());
  }
};

QTEST_GUILESS_MAIN(ProcessTest)
#include "test_acdeskProcess.moc"
