// acgate's database on a disk that fills up or cannot be written (smallDisk.h: small tmpfs
// file systems in a mount namespace of this test's own, which acgate inherits) and in a
// folder it may not write (acgate run as nobody). Root only.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QtTest>
#include <cmath>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <memory>

#include "broker.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "prometheusServer.h"
#include "result_frame.h"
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

qint64 seqOf(const QJsonObject& state) { return static_cast<qint64>(state[QStringLiteral("seq")].toDouble()); }

// The state messages of a meter by seq; empty with the reason in `why` when one seq came
// twice (`once`) or with two contents.
QMap<qint64, QJsonObject> bySeq(const QVector<QJsonObject>& states, bool once, QString& why) {
  QMap<qint64, QJsonObject> out;
  for (const QJsonObject& s : states) {
    const auto it = out.constFind(seqOf(s));
    if (it != out.constEnd()) {
      if (once || *it != s) {
        why = QStringLiteral("seq %1 came twice").arg(seqOf(s));
        return {};
      }
      continue;
    }
    out.insert(seqOf(s), s);
  }
  return out;
}

// Whether a stored reading is what a state message said of it; the reason when not.
QString sameReading(const StoredReading& r, const QJsonObject& s) {
  const auto same = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a)); };
  const std::pair<const char*, double> fields[] = {{"voltage", r.vrms},       {"current", r.irms},
                                                   {"power", r.p},            {"energy_import", r.energyImport},
                                                   {"energy_export", r.energyExport}};
  for (const auto& [key, value] : fields) {
    if (!same(s[QLatin1String(key)].toDouble(), value))
      return QStringLiteral("seq %1: %2 %3 stored, %4 published").arg(r.seq).arg(QLatin1String(key)).arg(value).arg(s[QLatin1String(key)].toDouble());
  }
  return {};
}

}  // namespace

class GatewayDiskTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  QString runtime() const { return dir_->runtime(); }

 private slots:
  void initTestCase() {
    if (!isolated) QSKIP("needs root: mounts small file systems in a mount namespace of its own");
  }
  void init() { QVERIFY(dir_.renew()); }
  void cleanup() { dir_.remove(); }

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
    const QString sent = dir_->path(QStringLiteral("sent.bin"));  // off the small disk
    const auto framesSent = [&] { return QFileInfo(sent).size() / result_frame::kSize; };
    SimMeter sim(runtime(), QStringLiteral("m1"));
    QVERIFY2(sim.start({QStringLiteral("--tx-log"), sent}), qPrintable(sim.error()));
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
    const qint64 sentWhenFull = framesSent();
    // Four more of the meter's frames, one a second: held, and tried again meanwhile.
    QVERIFY2(QTest::qWaitFor([&] { return framesSent() >= sentWhenFull + 4; }, waitMs), gw.log().constData());
    QCoreApplication::processEvents();  // what the gateway wrote meanwhile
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

  // While the disk is full, the readings held go out to the broker as they come, up to the
  // numbers reserved on disk; the rest wait (said once). Once there is room every seq has gone
  // out exactly once, and the database holds what the broker was told, seq by seq.
  void heldReadingsGoToTheBrokerWhileTheDiskIsFull() {
    const QString disk = dir_->path(QStringLiteral("disk"));
    SmallDisk small(disk, "8m");
    QVERIFY(small.ok());
    const QString db = disk + QStringLiteral("/acmeter.sqlite");
    Broker broker;
    QVERIFY(broker.start());
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    SimMeter sim(runtime(), QStringLiteral("fast"));
    QVERIFY2(sim.start({QStringLiteral("--fast")}), qPrintable(sim.error()));
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db, QStringLiteral("--mqtt"),
                      QStringLiteral("127.0.0.1:%1").arg(broker.port()), QStringLiteral("sim:fast")}));
    const auto states = [&] { return probe.states(QStringLiteral("acmeter"), QStringLiteral("fast")); };
    const auto newestSeq = [&] {
      qint64 n = 0;
      for (const QJsonObject& s : states()) n = std::max(n, seqOf(s));
      return n;
    };
    QVERIFY2(QTest::qWaitFor([&] { return newestSeq() >= 10; }, waitMs), gw.log().constData());
    small.fill();
    QVERIFY2(gw.waitForLog("readings are kept in memory"), gw.log().constData());
    const qint64 stored = storedTotals(db, QStringLiteral("fast")).lastSeq;
    const qint64 storedNewest = storedReadings(db).isEmpty() ? 0 : storedReadings(db).back().seq;
    // Live data goes on past what the database holds, until the reservation is used up.
    QVERIFY2(QTest::qWaitFor([&] { return newestSeq() >= storedNewest + 50; }, waitMs), gw.log().constData());
    const QByteArray waits = "database: held readings beyond the numbers or totals reserved on disk are not published";
    QVERIFY2(gw.waitForLog(waits), gw.log().constData());
    QVERIFY(sim.terminate());  // the readings held stay few enough for the disk's room
    const qint64 whenFull = newestSeq();
    qInfo("database held up to seq %lld (record %lld); the broker had seq %lld when the reservation ran out",
          static_cast<long long>(storedNewest), static_cast<long long>(stored), static_cast<long long>(whenFull));
    QVERIFY(storedReadings(db).back().seq < newestSeq());
    QString why;
    {
      const QMap<qint64, QJsonObject> seen = bySeq(states(), true, why);
      QVERIFY2(why.isEmpty(), qPrintable(why));
      QCOMPARE(seen.firstKey(), 1);
      QCOMPARE(seen.lastKey(), qint64(seen.size()));  // consecutive
    }
    const int from = gw.log().size();
    small.makeRoom();
    QVERIFY2(gw.waitForLog(" readings had been held in memory\n", waitMs, from), gw.log().constData());
    // The newest reading committed and published.
    QVERIFY2(QTest::qWaitFor([&] { return newestSeq() > whenFull && newestSeq() == storedReadings(db).back().seq; }, waitMs),
             gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QCOMPARE(gw.log().count(waits), 1);

    const QVector<StoredReading> rows = storedReadings(db);
    QVERIFY(contiguous(rows));
    const QMap<qint64, QJsonObject> seen = bySeq(states(), true, why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(qint64(seen.size()), qint64(rows.size()));
    for (const StoredReading& r : rows) {
      QVERIFY2(seen.contains(r.seq), qPrintable(QStringLiteral("seq %1 never published").arg(r.seq)));
      const QString differs = sameReading(r, seen[r.seq]);
      QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }
    // Every acknowledgement kept, those of the held readings too.
    const StoredTotals totals = storedTotals(db, QStringLiteral("fast"));
    QCOMPARE(totals.publishedSeq, rows.back().seq);
  }

  // Killed while the disk is full, after held readings went out, and started again with room:
  // none of the numbers the broker saw is given to another reading, and the totals go on from
  // at least the highest the broker saw.
  void aKillWhileTheDiskIsFullReusesNoSeq() {
    const QString disk = dir_->path(QStringLiteral("disk"));
    SmallDisk small(disk, "1m");
    QVERIFY(small.ok());
    const QString db = disk + QStringLiteral("/acmeter.sqlite");
    Broker broker;
    QVERIFY(broker.start());
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    SimMeter sim(runtime(), QStringLiteral("m1"));
    QVERIFY2(sim.start({QStringLiteral("--irms"), QStringLiteral("5")}), qPrintable(sim.error()));
    const QStringList args{QStringLiteral("--db"), db, QStringLiteral("--mqtt"),
                           QStringLiteral("127.0.0.1:%1").arg(broker.port()), QStringLiteral("sim:m1")};
    const auto states = [&] { return probe.states(QStringLiteral("acmeter"), QStringLiteral("m1")); };
    const auto newestSeq = [&] {
      qint64 n = 0;
      for (const QJsonObject& s : states()) n = std::max(n, seqOf(s));
      return n;
    };
    qint64 killedAt = 0;
    double mostImport = 0;
    {
      GatewayRun gw(runtime());
      QVERIFY(gw.start(args));
      // The first reservation carries 1 Wh ahead; by the sixth reading (0.3 Wh each) it holds
      // minutes at the meter's pace.
      QVERIFY2(QTest::qWaitFor([&] { return newestSeq() >= 6; }, waitMs), gw.log().constData());
      small.fill();
      QVERIFY2(gw.waitForLog("readings are kept in memory"), gw.log().constData());
      const qint64 storedNewest = storedReadings(db).back().seq;
      QVERIFY2(QTest::qWaitFor([&] { return newestSeq() >= storedNewest + 3; }, waitMs), gw.log().constData());
      gw.kill();
      QVERIFY(gw.waitForExit());
      killedAt = newestSeq();
      for (const QJsonObject& s : states()) mostImport = std::max(mostImport, s[QStringLiteral("energy_import")].toDouble());
      QVERIFY(storedReadings(db).back().seq < killedAt);
    }
    const int before = states().size();
    small.makeRoom();
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args));
    QVERIFY2(QTest::qWaitFor([&] { return newestSeq() >= killedAt + 3; }, waitMs), gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QVERIFY2(gw.log().contains("database: the last run ended while it failed, after it had published readings"),
             gw.log().constData());

    const QVector<QJsonObject> all = states();
    QString why;
    // Each seq once, or again with the same reading (a committed one not acknowledged before
    // the kill goes out again from the database).
    const QMap<qint64, QJsonObject> seen = bySeq(all, false, why);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    for (int i = before; i < all.size(); ++i) {
      if (seqOf(all[i]) <= killedAt) continue;
      QVERIFY2(all[i][QStringLiteral("energy_import")].toDouble() >= mostImport,
               qPrintable(QStringLiteral("seq %3 import %1 after %2; ").arg(all[i][QStringLiteral("energy_import")].toDouble()).arg(mostImport).arg(seqOf(all[i])) + QString::fromUtf8(gw.log())));
    }
    // What the database holds is what the broker saw under those numbers.
    for (const StoredReading& r : storedReadings(db)) {
      if (!seen.contains(r.seq)) continue;
      const QString differs = sameReading(r, seen[r.seq]);
      QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }
  }

  // What the status topic and /metrics say of a full disk, read by a real prometheus: failing
  // with the reason and the readings held, and ok again once there is room.
  void aFullDiskIsSeenInTheStatusAndTheMetrics() {
    const QString disk = dir_->path(QStringLiteral("disk"));
    SmallDisk small(disk, "1m");
    QVERIFY(small.ok());
    const QString db = disk + QStringLiteral("/acmeter.sqlite");
    Broker broker;
    QVERIFY(broker.start());
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    SimMeter sim(runtime(), QStringLiteral("m1"));
    QVERIFY2(sim.start({}), qPrintable(sim.error()));
    const quint16 metricsPort = freeLoopbackPort();
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db, QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                      QStringLiteral("--metrics"), QStringLiteral("127.0.0.1:%1").arg(metricsPort), QStringLiteral("sim:m1")}));
    PrometheusServer prometheus(QStringLiteral("127.0.0.1:%1").arg(metricsPort));
    QVERIFY2(prometheus.start(), qPrintable(prometheus.error()));
    const auto status = [&] {
      for (const MqttProbe::Message& m : probe.messages()) {
        if (m.topic.contains(QStringLiteral("/gateway/")) && m.topic.endsWith(QStringLiteral("/status")))
          return QJsonDocument::fromJson(probe.last(m.topic)).object();
      }
      return QJsonObject();
    };
    const auto state = [&] { return status()[QStringLiteral("database_state")].toString(); };
    QVERIFY2(QTest::qWaitFor([&] { return state() == QStringLiteral("ok"); }, waitMs), gw.log().constData());
    QVERIFY2(QTest::qWaitFor([&] { return prometheus.value(QStringLiteral("acmeter_gateway_database_ok")) == 1; }, waitMs),
             qPrintable(prometheus.error()));
    QCOMPARE(prometheus.value(QStringLiteral("acmeter_build_info{version=\"%1\"}").arg(QStringLiteral(AC_VERSION_TEXT))), 1.0);

    small.fill();
    QVERIFY2(gw.waitForLog("readings are kept in memory"), gw.log().constData());
    QElapsedTimer said;
    said.start();
    QVERIFY2(QTest::qWaitFor([&] { return state().startsWith(QStringLiteral("failing: ")); }, waitMs), gw.log().constData());
    qInfo("status topic said the full disk %lld ms after the log", static_cast<long long>(said.elapsed()));
    QVERIFY2(state().contains(QStringLiteral("database or disk is full")), qPrintable(state()));
    QVERIFY2(QTest::qWaitFor([&] { return prometheus.value(QStringLiteral("acmeter_gateway_database_ok")) == 0; }, waitMs),
             qPrintable(prometheus.error()));
    qInfo("/metrics said the full disk %lld ms after the log (prometheus scrapes every second)",
          static_cast<long long>(said.elapsed()));
    QVERIFY2(QTest::qWaitFor([&] { return status()[QStringLiteral("readings_held")].toInt() >= 2; }, waitMs),
             qPrintable(state()));
    QVERIFY(prometheus.value(QStringLiteral("acmeter_gateway_readings_held")) >= 1);

    small.makeRoom();
    QVERIFY2(QTest::qWaitFor([&] { return state() == QStringLiteral("ok"); }, waitMs), gw.log().constData());
    QCOMPARE(status()[QStringLiteral("readings_held")].toInt(), 0);
    QVERIFY2(QTest::qWaitFor([&] { return prometheus.value(QStringLiteral("acmeter_gateway_database_ok")) == 1; }, waitMs),
             qPrintable(prometheus.error()));
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QVERIFY(contiguous(storedReadings(db)));
  }

  // A small volume filled while a fast meter went on: once room is made, the readings held
  // go into the database in pieces, the WAL is checkpointed and truncated, and the volume
  // keeps room: the WAL does not fill it again.
  void aSmallDiskIsNotFilledAgainByTheWal() {
    const QString disk = dir_->path(QStringLiteral("disk"));
    SmallDisk small(disk, "3m");
    QVERIFY(small.ok());
    const QString db = disk + QStringLiteral("/acmeter.sqlite");
    const QString sent = dir_->path(QStringLiteral("sent.bin"));  // off the small disk
    const auto framesSent = [&] { return QFileInfo(sent).size() / result_frame::kSize; };
    SimMeter sim(runtime(), QStringLiteral("fast"));
    QVERIFY2(sim.start({QStringLiteral("--fast"), QStringLiteral("--tx-log"), sent}), qPrintable(sim.error()));
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db, QStringLiteral("sim:fast")}));
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db).size() >= 10; }, waitMs), gw.log().constData());
    small.fill();
    QVERIFY2(gw.waitForLog("readings are kept in memory"), gw.log().constData());
    const qint64 from = framesSent();
    QVERIFY2(QTest::qWaitFor([&] { return framesSent() >= from + 12000; }, waitMs), gw.log().constData());
    QVERIFY(sim.terminate());
    const int at = gw.log().size();
    small.makeRoom();
    QVERIFY2(gw.waitForLog(" readings had been held in memory\n", waitMs, at), gw.log().constData());
    struct statvfs fs {};
    QCOMPARE(statvfs(QFile::encodeName(disk).constData(), &fs), 0);
    // Free, or held by acgate ahead of its database for the next checkpoint.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(db).constData(), &st), 0);
    const qint64 held = std::max<qint64>(0, static_cast<qint64>(st.st_blocks) * 512 - static_cast<qint64>(st.st_size));
    const qint64 free = static_cast<qint64>(fs.f_bavail) * static_cast<qint64>(fs.f_frsize);
    qInfo("after %lld readings held: database %lld bytes, WAL %lld, held ahead %lld, free %lld", static_cast<long long>(framesSent() - from),
          static_cast<long long>(st.st_size), static_cast<long long>(QFileInfo(db + QStringLiteral("-wal")).size()),
          static_cast<long long>(held), static_cast<long long>(free));
    QVERIFY2(free + held > 512 * 1024, qPrintable(QStringLiteral("%1 bytes free, %2 held").arg(free).arg(held)));
    QVERIFY2(QFileInfo(db + QStringLiteral("-wal")).size() <= 1100 * 1024,
             qPrintable(QStringLiteral("WAL %1 bytes").arg(QFileInfo(db + QStringLiteral("-wal")).size())));
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    const QVector<StoredReading> rows = storedReadings(db);
    QVERIFY(contiguous(rows));
    QVERIFY(rows.size() > from + 10000);
  }

  // A disk that stays full: at most 100,000 readings wait in memory; newer ones are not kept,
  // but their energy is, and the readings after carry it.
  void aDiskFullForLongHoldsAtMostTheBound() {
#ifdef __SANITIZE_ADDRESS__
    // Each second's try writes every reading held; instrumented, the bound takes minutes.
    QSKIP("too slow under AddressSanitizer");
#endif
    const QString disk = dir_->path(QStringLiteral("disk"));
    SmallDisk small(disk, "64m");
    QVERIFY(small.ok());
    const QString db = disk + QStringLiteral("/acmeter.sqlite");
    SimMeter sim(runtime(), QStringLiteral("fast"));
    QVERIFY2(sim.start({QStringLiteral("--fast"), QStringLiteral("--irms"), QStringLiteral("5")}), qPrintable(sim.error()));
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db, QStringLiteral("sim:fast")}));
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db).size() >= 10; }, waitMs), gw.log().constData());
    small.fill();
    QVERIFY2(gw.waitForLog("database: 100000 readings held in memory, the most it keeps; newer readings are not kept "
                           "(their energy goes on in the totals) until the database takes them\n",
                           3 * waitMs),
             gw.log().constData());
    const int from = gw.log().size();
    small.makeRoom();
    QVERIFY2(gw.waitForLog(" newer ones were not kept (their energy is in the totals)\n", waitMs, from),
             gw.log().constData());
    QVERIFY(sim.terminate());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);

    const QByteArray log = gw.log();
    QCOMPARE(log.count("the most it keeps"), 1);
    const QByteArray line = log.mid(log.indexOf("database: written again; "));
    QVERIFY2(line.startsWith("database: written again; 100000 readings had been held in memory, "), line.constData());
    const qint64 notKept = line.mid(line.indexOf(", ") + 2).split(' ').front().toLongLong();
    QVERIFY(notKept > 0);
    const QVector<StoredReading> rows = storedReadings(db);
    QVERIFY(contiguous(rows));
    // One step of energy per reading, and one jump where the readings not kept were.
    QVERIFY(rows.size() > 100010);
    const double step = rows[5].energyImport - rows[4].energyImport;
    QVERIFY(step > 0);
    double jump = 0;
    for (int i = 1; i < rows.size(); ++i) jump = std::max(jump, rows[i].energyImport - rows[i - 1].energyImport);
    QVERIFY2(std::fabs(jump / step - double(notKept + 1)) < 0.02 * double(notKept + 1),
             qPrintable(QStringLiteral("jump %1 step %2 not kept %3").arg(jump).arg(step).arg(notKept)));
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
