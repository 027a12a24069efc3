// Full disks, made real (smallDisk.h). The real window, worker and workbook, a meter on a
// pseudo-terminal, workbooks read back with openpyxl.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <vector>

#include "smallDisk.h"
#include "stdoutCapture.h"
#include "window_session.h"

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
        for (const Row& r : rows) {
          meterData d;
          d.Vrms = r[0], d.Irms = r[1], d.Freq = r[2], d.Pactive = r[3], d.Preactive = r[4], d.Papparent = r[5],
          d.Pfactor = r[6];
          wb.Excel_MeterDataHandle(d);
        }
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
    Session s(std::make_unique<Workbook>(in(dir)));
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

  void rows_of_a_failed_save_are_there_at_the_next_start() {
    const QString dir = scratch + QStringLiteral("/closed");
    SmallDisk disk(dir, "1m");
    QVERIFY(disk.ok());
    {
      Session s(std::make_unique<Workbook>(in(dir)));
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
    QTRY_COMPARE(next.ui->statusSaved->text(), QStringLiteral("Recovered 2 rows into ") + file);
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
