// Full disks, made real (smallDisk.h). The real window, worker and workbook, a meter on a
// pseudo-terminal, workbooks read back with openpyxl.
#include <QFileInfo>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <cerrno>
#include <vector>

#include "driven_desk.h"
#include "window_session.h"
#include "smallDisk.h"
#include "stdoutCapture.h"

namespace {

bool isolated = false;  // this process has a mount namespace of its own

QStringList entries(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

QStringList journals(const QString& dir) { return QDir(dir).entryList({"*.journal"}, QDir::Files, QDir::Name); }

Workbook::Options in(const QString& dir) {
  Workbook::Options o;
  o.directory = dir.toStdString();
  return o;
}

// A workbook in `dir` whose journal holds no room ahead: a disk that fills takes none of
// the rows after it.
std::unique_ptr<Workbook> holdingNoRoom(const QString& dir) {
  Workbook::Options o = in(dir);
  o.reserveRows = 0;
  return std::make_unique<Workbook>(o);
}

meterData readingOf(const Row& r) {
  meterData d;
  d.Vrms = r[0], d.Irms = r[1], d.Freq = r[2], d.Pactive = r[3], d.Preactive = r[4], d.Papparent = r[5],
  d.Pfactor = r[6];
  return d;
}

// Picks the folder in the window's next folder dialog.
void chooseFolderNext(const QString& folder, int triesLeft = 200) {
  QTimer::singleShot(20, [=] {
    auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!d) {
      if (triesLeft > 0) chooseFolderNext(folder, triesLeft - 1);
      return;
    }
    d->setDirectory(folder);
    static_cast<QDialog*>(d)->accept();  // QFileDialog's own, which takes the folder shown
  });
}

// Answers the window's next question by clicking the button `name` (and for
// "saveElsewhere", choosing `folder`); `asked` receives the question.
void answerNext(const QString& name, const QString& folder, QString* asked, int triesLeft = 200) {
  QTimer::singleShot(20, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      if (triesLeft > 0) answerNext(name, folder, asked, triesLeft - 1);
      return;
    }
    *asked = box->text();
    if (name == QLatin1String("saveElsewhere")) chooseFolderNext(folder);
    box->findChild<QPushButton*>(name)->click();
  });
}

}  // namespace

class DiskFullTest : public QObject {
  Q_OBJECT

  QString scratch;  // outside the system's temporary directory, which one case covers

 private slots:
  void initTestCase() {
    if (!isolated) QSKIP("needs root: mounts small file systems in a mount namespace of its own");
    scratch = QStringLiteral(AC_TEST_SCRATCH) + QStringLiteral("/diskFull");
    QDir(scratch).removeRecursively();
    QVERIFY(QDir().mkpath(scratch));
  }
  void cleanupTestCase() {
    if (!scratch.isEmpty()) QDir(scratch).removeRecursively();
  }

  // libxlsxwriter's temporary files go beside the workbook, not to the system's directory.
  void a_full_system_temporary_directory_does_not_matter() {
    const QString out = scratch + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(out));
    std::vector<Row> rows;
    for (int k = 0; k < 3000; ++k) rows.push_back(row(k));  // about 0.5 MB of sheet XML
    // The scratch folder itself may lie in the system's temporary directory (a checkout or
    // build under /tmp), which the small disk hides: it is bound back to its own path on top.
    const QString tmpDir = QDir::tempPath();
    const int outFd = ::open(QFile::encodeName(out).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(outFd >= 0);
    {
      SmallDisk tmp(tmpDir, "64k");
      QVERIFY(tmp.ok());
      if (out.startsWith(tmpDir + QLatin1Char('/'))) {
        QVERIFY(QDir().mkpath(out));
        const QByteArray from = "/proc/self/fd/" + QByteArray::number(outFd);
        QVERIFY(::mount(from.constData(), QFile::encodeName(out).constData(), nullptr, MS_BIND, nullptr) == 0);
      }
      tmp.fill();
      QCOMPARE(tmp.errnoAtEnd(), ENOSPC);
      Workbook wb(in(out));
      {
        StdoutCapture quiet;
        for (const Row& r : rows) wb.Excel_MeterDataHandle(readingOf(r));
      }
      const SaveOutcome saved = wb.save();
      QVERIFY2(saved.ok, saved.error.c_str());
    }  // the system's directory is back: openpyxl needs it
    ::close(outFd);
    QCOMPARE(filesHold(out, {rows}), QString());
  }

  void a_full_workbook_directory_fails_the_save_and_loses_nothing() {
    const QString dir = scratch + QStringLiteral("/full");
    SmallDisk disk(dir, "1m");
    QVERIFY(disk.ok());
    // No room held ahead (a disk full before the journal could take any).
    Session s(holdingNoRoom(dir));
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    for (int k = 1; k <= 3; ++k) SEND(s, k);
    QTRY_COMPARE(s.ui->statusRows->text(), QStringLiteral("Rows logged: 3"));
    disk.fill();

    // More readings while the disk is full: once the journal's last page is used up they
    // wait in memory, and the user is told.
    const QString failed = QStringLiteral("Data save failed: No space left on device (in ") + dir + ")";
    std::vector<Row> first = {row(1), row(2), row(3)};
    for (int k = 4; k < 40 && s.status() != failed; ++k) {
      SEND(s, k);
      first.push_back(row(k));
      (void)QTest::qWaitFor([&] { return s.status() == failed; }, 400);
    }
    QCOMPARE(s.status(), failed);
    QTRY_VERIFY2(s.ui->statusRows->text().contains(QStringLiteral("not yet on disk")), qPrintable(s.ui->statusRows->text()));

    s.ui->pushButton_McuUartClose->click();
    QTRY_COMPARE(s.ui->statusSaved->text(), QStringLiteral("Not saved: the rows are kept for the next save"));
    QCOMPARE(s.status(), failed);
    // No broken workbook, no temporary file: only the journal and the filler.
    QCOMPARE(journals(dir).size(), 1);
    for (const QString& f : entries(dir))
      QVERIFY2(f == "filler" || f.startsWith(journals(dir)[0]), qPrintable(entries(dir).join(' ')));

    // Space again: the next save writes them all, then the new connection's.
    disk.makeRoom();
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    SEND(s, 50);
    DISCONNECT(s);
    QCOMPARE(filesHold(dir, {first, {row(50)}}), QString());
    QCOMPARE(journals(dir), QStringList());
  }

  // Room held ahead while the disk had some: an hour of rows at one a second after another
  // program took the rest. Without it the rows wait in memory from the first one on.
  void the_journal_keeps_room_for_an_hour_data() {
    QTest::addColumn<int>("reserve");
    QTest::newRow("an hour held") << 3600;
    QTest::newRow("none held") << 0;
  }
  void the_journal_keeps_room_for_an_hour() {
    QFETCH(int, reserve);
    const QString dir = scratch + QStringLiteral("/reserve");
    SmallDisk disk(dir, "4m");
    QVERIFY(disk.ok());
    Workbook::Options o = in(dir);
    o.syncEvery = std::chrono::milliseconds(0);  // every row its own commit, as at 1 frame/s
    o.reserveRows = std::size_t(reserve);
    Workbook wb(o);
    std::vector<Row> rows;
    bool failed = false;
    {
      StdoutCapture quiet;
      const auto log = [&](int k) {
        rows.push_back(row(k));
        const SaveOutcome out = wb.Excel_MeterDataHandle(readingOf(rows.back()));
        failed = failed || (out.attempted && !out.ok);
      };
      log(0);
      disk.fill();
      QCOMPARE(disk.errnoAtEnd(), ENOSPC);
      for (int k = 1; k <= 3600; ++k) log(k);
    }
    const LogCounts c = wb.counts();
    if (reserve > 0) {
      QVERIFY(!failed);
      QCOMPARE(c.notOnDisk, std::size_t{0});
      QVERIFY(!c.diskFailing);
    } else {
      // Only what the last partly used blocks held went to disk.
      QVERIFY(failed);
      QVERIFY2(c.notOnDisk > 3500, qPrintable(QString::number(c.notOnDisk)));
    }
    disk.makeRoom();
    const SaveOutcome saved = wb.save();
    QVERIFY2(saved.ok, saved.error.c_str());
    QCOMPARE(filesHold(dir, {rows}), QString());
  }

  void closing_with_rows_not_on_disk_asks_data() {
    QTest::addColumn<QString>("answer");
    QTest::newRow("keep acdesk open") << QStringLiteral("keepOpen");
    QTest::newRow("save in another folder") << QStringLiteral("saveElsewhere");
    QTest::newRow("close and lose them") << QStringLiteral("closeAndLose");
  }
  void closing_with_rows_not_on_disk_asks() {
    QFETCH(QString, answer);
    const QString dir = scratch + QStringLiteral("/ask");
    const QString other = scratch + QStringLiteral("/elsewhere");
    QDir(other).removeRecursively();
    QVERIFY(QDir().mkpath(other));
    SmallDisk disk(dir, "1m");
    QVERIFY(disk.ok());
    Session s(holdingNoRoom(dir));
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    disk.fill();
    for (int k = 1; k <= 3; ++k) SEND(s, k);
    QTRY_COMPARE(s.ui->statusRows->text(), QStringLiteral("Rows logged: 3 (3 not yet on disk)"));
    QTRY_COMPARE(s.status(), QStringLiteral("Data save failed: No space left on device (in ") + dir + ")");

    QString asked;
    answerNext(answer, other, &asked);
    const bool closed = s.window->close();
    QCOMPARE(asked, QStringLiteral("3 rows logged are not on disk: they could not be written in ") + dir + ".");
    const std::vector<std::vector<Row>> logged = {{row(1), row(2), row(3)}};
    if (answer == QLatin1String("keepOpen")) {
      QVERIFY(!closed);
      QVERIFY(s.window->isVisible());
      // Still running: room made, a new connection logs and the close saves them all.
      disk.makeRoom();
      CONNECT(s);
      QVERIFY(s.ui->checkBox_DataSave->isChecked());  // logging stays on
      SEND(s, 4);
      QVERIFY(s.window->close());
      QCOMPARE(filesHold(dir, {logged[0], {row(4)}}), QString());
    } else if (answer == QLatin1String("saveElsewhere")) {
      QVERIFY(closed);
      QCOMPARE(filesHold(other, logged), QString());
      QVERIFY(workbooks(dir).isEmpty());
    } else {
      QVERIFY(closed);
      QVERIFY(workbooks(dir).isEmpty());
      QVERIFY(workbooks(other).isEmpty());
    }
    QCOMPARE(journals(dir), QStringList());
  }

  // A quit signal while the question is on the screen: the question goes, the close goes on
  // without its answer (and, with room made meanwhile, keeps the rows).
  void a_quit_signal_takes_the_place_of_the_answer() {
    const QString dir = scratch + QStringLiteral("/asked");
    SmallDisk disk(dir, "1m");
    QVERIFY(disk.ok());
    Session s(holdingNoRoom(dir));
    CONNECT(s);
    s.ui->checkBox_DataSave->click();
    disk.fill();
    for (int k = 1; k <= 2; ++k) SEND(s, k);
    QTRY_COMPARE(s.ui->statusRows->text(), QStringLiteral("Rows logged: 2 (2 not yet on disk)"));
    bool asked = false;
    QTimer::singleShot(50, [&] {
      asked = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
      disk.makeRoom();
      s.ui->quitBySignal();
    });
    QVERIFY(s.window->close());
    QVERIFY(asked);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(filesHold(dir, {{row(1), row(2)}}), QString());
  }

  // No one to ask: a few more tries, then the count on standard error.
  void a_quit_signal_says_how_many_rows_it_could_not_keep() {
    const QString dir = scratch + QStringLiteral("/signal");
    SmallDisk disk(dir, "1m");
    QVERIFY(disk.ok());
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    PublishedPty meter(QStringLiteral("bench"));
    QVERIFY(meter.ok());
    DrivenDesk desk(dir, runtime.path());
    QVERIFY2(desk.connectLogging(kPort), desk.errors().constData());
    disk.fill();
    for (int k = 1; k <= 3; ++k) QVERIFY(meter.send(frame(k)));
    QVERIFY(QTest::qWaitFor([&] { return desk.counter() == 3; }, 10000));
    desk.signal(SIGTERM);
    QVERIFY(desk.waitForExit());
    QCOMPARE(desk.process().exitStatus(), QProcess::NormalExit);
    const QByteArray said = "acdesk: 3 rows logged could not be kept: No space left on device (in " +
                            QFile::encodeName(dir) + ")";
    QVERIFY2(desk.errors().contains(said), desk.errors().constData());
  }

  void rows_of_a_failed_save_are_there_at_the_next_start() {
    const QString dir = scratch + QStringLiteral("/closed");
    SmallDisk disk(dir, "1m");
    QVERIFY(disk.ok());
    {
      // No room held ahead, which would let the workbook be written.
      Session s(holdingNoRoom(dir));
      CONNECT(s);
      s.ui->checkBox_DataSave->click();
      SEND(s, 1);
      SEND(s, 2);
      QTRY_COMPARE(s.ui->statusRows->text(), QStringLiteral("Rows logged: 2"));
      disk.fill();
      QVERIFY(s.window->close());  // the save at close fails
      QVERIFY(workbooks(dir).isEmpty());
    }
    disk.makeRoom();
    Session next(std::make_unique<Workbook>(in(dir)));
    QTRY_COMPARE(workbooks(dir).size(), 1);
    const QString file = dir + QLatin1Char('/') + workbooks(dir)[0];
    QTRY_COMPARE(next.status(), QStringLiteral("Recovered 2 rows of an earlier run into ") + file);
    QTRY_COMPARE(next.ui->statusSaved->text(), QStringLiteral("Recovered 2 rows into ") + QFileInfo(file).fileName());
    QCOMPARE(next.ui->statusSaved->toolTip(), QStringLiteral("Recovered 2 rows into ") + file);
    QCOMPARE(filesHold(dir, {{row(1), row(2)}}), QString());
    QCOMPARE(journals(dir), QStringList());
  }
};

int main(int argc, char** argv) {
  // Before any thread: a mount namespace of our own, so that the mounts stay inside it.
  isolated = ownMountNamespace();
  QApplication app(argc, argv);
  DiskFullTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_diskFull.moc"
