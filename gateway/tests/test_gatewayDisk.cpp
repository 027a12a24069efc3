// acgate's database on a disk that fills up or cannot be written (smallDisk.h: small tmpfs
// file systems in a mount namespace of this test's own, which acgate inherits) and in a
// folder it may not write (acgate run as nobody). Root only.
#include <QCoreApplication>
#include <QProcess>
#include <QtTest>
#include <memory>

#include "gatewayRun.h"
#include "simMeter.h"
#include "smallDisk.h"

namespace {

bool isolated = false;  // this process has a mount namespace of its own
constexpr int waitMs = 60000;

// seq 1..n, each once.
bool contiguous(const QVector<StoredReading>& rows) {
  for (int i = 0; i < rows.size(); ++i) {
    if (rows[i].seq != i + 1) return false;
  }
  return true;
}

}  // namespace

class GatewayDiskTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestFolder> dir_;
  QString runtime() const { return dir_->runtime(); }

 private slots:
  void initTestCase() {
    if (!isolated) QSKIP("needs root: mounts small file systems in a mount namespace of its own");
  }
  void init() {
    dir_ = std::make_unique<TestFolder>();
    QVERIFY(dir_->valid());
  }
  void cleanup() { dir_.reset(); }

  void aReadOnlyDiskStopsAtOnceWithItsReason() {
    const QString disk = dir_->path(QStringLiteral("disk"));
    SmallDisk small(disk, "1m");
    QVERIFY(small.ok());
    QVERIFY(small.setReadOnly(true));
    const QString db = disk + QStringLiteral("/acmeter.sqlite");
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db, QStringLiteral("sim:m1")}));
    QVERIFY(gw.waitForExit());
    QCOMPARE(gw.exitCode(), 1);
    QVERIFY2(gw.log().contains("acgate: cannot use the database: cannot open " + QFile::encodeName(db) +
                               ": Read-only file system\n"),
             gw.log().constData());
  }

  // The operating system's reason, not SQLite's guess: acgate run as nobody, the folder root's.
  void aFolderItMayNotWriteSaysPermissionDenied() {
    const QString closed = dir_->path(QStringLiteral("closed"));
    QVERIFY(QDir().mkpath(closed));
    const auto everyoneEnters = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(dir_->path(QString()), everyoneEnters));
    QVERIFY(QFile::setPermissions(closed, everyoneEnters | QFile::ReadGroup | QFile::ReadOther));
    const QString db = closed + QStringLiteral("/acmeter.sqlite");
    QProcess gw;
    gw.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                         QStringLiteral("--clear-groups"), QStringLiteral(AC_GATEWAY),
                                         QStringLiteral("--db"), db, QStringLiteral("sim:m1")});
    QVERIFY(gw.waitForFinished(30000));
    QCOMPARE(gw.exitCode(), 1);
    const QByteArray log = gw.readAllStandardError();
    QVERIFY2(log.contains("acgate: cannot use the database: cannot open " + QFile::encodeName(db) +
                          ": Permission denied\n"),
             log.constData());
  }

  // Said when it begins and when it ends, with the readings held meanwhile; none lost.
  void aFullDiskIsSaidOnceAndLosesNothing() {
    const QString disk = dir_->path(QStringLiteral("disk"));
    SmallDisk small(disk, "1m");
    QVERIFY(small.ok());
    const QString db = disk + QStringLiteral("/acmeter.sqlite");
    SimMeter sim(runtime(), QStringLiteral("m1"));
    QVERIFY2(sim.start({}), qPrintable(sim.error()));
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db, QStringLiteral("sim:m1")}));
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db).size() >= 1; }, waitMs), gw.log().constData());
    small.fill();
    QCOMPARE(small.errnoAtEnd(), ENOSPC);
    const QByteArray full = "; readings are kept in memory (at most 100000) and written once it can, tried every second\n";
    QVERIFY2(gw.waitForLog(full), gw.log().constData());
    QVERIFY2(gw.log().contains("database or disk is full"), gw.log().constData());
    // Readings keep coming and are tried every second; nothing more is said.
    const qint64 before = storedReadings(db).size();
    const int from = gw.log().size();
    QTest::qWait(3500);
    QVERIFY2(gw.log().mid(from).count("database") == 0, gw.log().constData());
    small.makeRoom();
    QVERIFY2(gw.waitForLog(" readings had been held in memory\n", waitMs, from), gw.log().constData());
    const QByteArray log = gw.log();
    const int at = log.indexOf("database: written again; ");
    QVERIFY2(at >= 0, log.constData());
    const qint64 held = log.mid(at + 25).split(' ').front().toLongLong();
    QVERIFY2(held >= 3, log.constData());
    QCOMPARE(log.count(full), 1);
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    const QVector<StoredReading> rows = storedReadings(db);
    QVERIFY(rows.size() >= before + held);
    QVERIFY(contiguous(rows));
  }
};

int main(int argc, char** argv) {
  // Before any thread: the mounts stay in this process and the ones it starts.
  isolated = ownMountNamespace();
  QCoreApplication app(argc, argv);
  GatewayDiskTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_gatewayDisk.moc"
