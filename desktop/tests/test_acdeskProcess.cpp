// acdesk as a process of its own (acdesk_driven: the program with a driver for its widgets),
// ended by real signals: SIGKILL loses no row that was on disk, SIGINT, SIGTERM and SIGHUP
// save before the exit, a closed standard output ends nothing and a stalled one holds
// nothing up.
#include <QFileInfo>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QtTest>

#include "driven_desk.h"
#include "window_session.h"

namespace {

QStringList journals(const QString& dir) { return QDir(dir).entryList({"*.journal"}, QDir::Files, QDir::Name); }

// A pipe (a FIFO, so that acdesk can be given it by name) whose reader has stopped
// reading: filled to the brim, as `acdesk | less` left alone leaves it.
class StalledPipe {
 public:
  explicit StalledPipe(const QString& path) : path_(path) {
    const QByteArray p = QFile::encodeName(path);
    if (::mkfifo(p.constData(), 0600) != 0) return;
    reader_ = ::open(p.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    filler_ = ::open(p.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    fill();
  }
  ~StalledPipe() {
    for (int fd : {reader_, filler_})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return reader_ >= 0 && filler_ >= 0; }
  const QString& path() const { return path_; }
  void fill() {
    const QByteArray chunk(4096, 'x');
    while (::write(filler_, chunk.constData(), chunk.size()) > 0) {
    }
    // The last bytes of room, fewer than a chunk.
    while (::write(filler_, "x", 1) == 1) {
    }
  }
  // Reads what is in the pipe; returns what followed the filling.
  QByteArray drain() {
    QByteArray all;
    char buf[65536];
    for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) all.append(buf, int(n));
    const int end = all.lastIndexOf('x');
    return all.mid(end + 1);
  }

 private:
  QString path_;
  int reader_ = -1, filler_ = -1;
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
    const QString bar = QStringLiteral("Recovered %1 rows into ").arg(rows) + QFileInfo(file).fileName();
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

  void a_stalled_standard_output_holds_nothing_up() {
    Dirs d;
    StalledPipe out(d.runtime.filePath(QStringLiteral("stdout.fifo")));
    QVERIFY(out.ok());
    DrivenDesk desk(d.work.path(), d.runtime.path(), out.path());
    QVERIFY2(desk.connectLogging(kPort), desk.errors().constData());
    // Rows 3, 4, 5 find no room: the readings are shown and logged all the same.
    for (int k = 1; k <= 3; ++k) QVERIFY(d.meter.send(frame(k)));
    QVERIFY(QTest::qWaitFor([&] { return desk.counter() == 3; }, 10000));
    QVERIFY(!desk.errors().contains("dropped"));
    // Read again: the next row goes out, and the lines lost are counted.
    QCOMPARE(out.drain(), QByteArray());
    QVERIFY(d.meter.send(frame(4)));
    QVERIFY(QTest::qWaitFor([&] { return desk.counter() == 4; }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return desk.errors().contains("3 lines of standard output dropped"); }, 5000));
    QCOMPARE(out.drain(), QByteArray("6\n"));

    out.fill();
    QVERIFY(d.meter.send(frame(5)));
    QVERIFY(QTest::qWaitFor([&] { return desk.counter() == 5; }, 10000));
    QVERIFY(!desk.ask(QStringLiteral("click disconnect"), QStringLiteral("clicked")).isNull());
    QVERIFY(QTest::qWaitFor([&] { return desk.status() == QLatin1String("Connection terminated and data saved!"); }, 10000));
    QCOMPARE(filesHold(d.work.path(), {{row(1), row(2), row(3), row(4), row(5)}}), QString());

    QElapsedTimer t;
    t.start();
    desk.signal(SIGTERM);
    QVERIFY(desk.waitForExit(10000));
    qInfo("SIGTERM with a stalled standard output: ended after %lld ms", t.elapsed());
    QCOMPARE(desk.process().exitStatus(), QProcess::NormalExit);
    // Row 7 and "Close event" found no room.
    QVERIFY2(desk.errors().contains("2 lines of standard output dropped"), desk.errors().constData());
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
