// Other programs beside a running acgate on its database, as an operator has them: the
// sqlite3 shell reading and writing a table of its own, a copy with .backup, then acgate
// killed (SIGKILL) and started again. acgate's record lock on the database is held the whole
// run, so the shell never takes the WAL for unowned and deletes it; nothing is lost, no seq is
// given twice, the energy totals never fall, and PostgreSQL holds what the database holds.
#include <sys/stat.h>

#include <QtTest>
#include <memory>

#include <QJsonObject>
#include <QRandomGenerator>

#include "broker.h"
#include "gatewayExpect.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "pgServer.h"
#include "simMeter.h"

namespace {

constexpr int waitMs = 60000;

QString quoted(const QString& text) { return QLatin1Char('\'') + QString(text).replace('\'', "''") + '\''; }

// The record locks process `pid` holds on the file `path`, as /proc/locks lists them (read
// without opening the file).
int locksHeldBy(qint64 pid, const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  QFile locks(QStringLiteral("/proc/locks"));
  if (!locks.open(QIODevice::ReadOnly)) return -1;
  const QByteArray inode = ':' + QByteArray::number(static_cast<qulonglong>(st.st_ino));
  int held = 0;
  for (const QByteArray& line : locks.readAll().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() >= 6 && f[1] == "POSIX" && f[4] == QByteArray::number(pid) && f[5].endsWith(inode)) ++held;
  }
  return held;
}

// The sqlite3 shell's output for `sql` on `db`; sets `ok` false when it failed. It waits up to
// 10 s for acgate's write lock, as an operator's retry would.
QByteArray shell(const QString& db, const QString& sql, bool* ok) {
  QProcess p;
  p.start(QStringLiteral("sqlite3"), {QStringLiteral("-cmd"), QStringLiteral(".timeout 10000"), db, sql});
  *ok = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  const QByteArray out = p.readAllStandardOutput();
  if (!*ok) qWarning() << "sqlite3:" << p.readAllStandardError();
  return out.trimmed();
}

// Whether the process has a descriptor of a deleted WAL (a WAL the shell removed under it).
bool writesADeletedWal(qint64 pid) {
  QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System)) {
    const QString target = QFile::symLinkTarget(fds.filePath(fd));
    if (target.endsWith(QStringLiteral("-wal (deleted)"))) return true;
  }
  return false;
}

// Empty when a meter's readings have seq 1, 2, 3, ... and totals that never fall; else what
// is wrong.
QString checkSeqAndTotals(const QVector<StoredReading>& rows) {
  for (int i = 0; i < rows.size(); ++i) {
    if (rows[i].seq != i + 1) return QStringLiteral("seq %1 at %2").arg(rows[i].seq).arg(i);
    if (i > 0 && (rows[i].energyImport < rows[i - 1].energyImport || rows[i].energyExport < rows[i - 1].energyExport))
      return QStringLiteral("the energy totals fall at seq %1").arg(rows[i].seq);
  }
  return {};
}

}  // namespace

class GatewayReadersTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  std::unique_ptr<PgServer> pg_;
  std::unique_ptr<SimMeter> sim_;
  QString runtime() const { return dir_->runtime(); }
  QString db() const { return dir_->db(); }

  QStringList args(bool withPg) const {
    QStringList a{QStringLiteral("--db"), db()};
    if (withPg) a << QStringLiteral("--pg") << pg_->conninfo() << QStringLiteral("--pg-password-file") << pg_->passwordFile(pg_->password());
    a << QStringLiteral("sim:m1");
    return a;
  }
  bool waitForReadings(int count) {
    return QTest::qWaitFor([&] { return storedReadings(db(), QStringLiteral("m1")).size() >= count; }, waitMs);
  }
  int pgCount() const {
    const auto rows = pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.readings WHERE meter = 'm1'"));
    return rows.isEmpty() ? 0 : rows.front().value(0).toInt();
  }

 private slots:
  void init() {
    QVERIFY(dir_.renew());
    sim_ = std::make_unique<SimMeter>(runtime(), QStringLiteral("m1"));
    QVERIFY2(sim_->start({QStringLiteral("--irms"), QStringLiteral("2")}), qPrintable(sim_->error()));
  }
  void cleanup() {
    sim_.reset();
    pg_.reset();
    dir_.remove();
  }

  void aReadWriteReaderThenAKill_data() {
    QTest::addColumn<bool>("withPg");
    QTest::newRow("alone") << false;
    QTest::newRow("with PostgreSQL") << true;
  }
  void aReadWriteReaderThenAKill() {
    QFETCH(bool, withPg);
    if (withPg) {
      pg_ = std::make_unique<PgServer>();
      QVERIFY2(pg_->start(), qPrintable(pg_->error()));
    }
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args(withPg)));
    QVERIFY2(waitForReadings(3), gw.log().constData());
    if (withPg) QVERIFY2(QTest::qWaitFor([&] { return pgCount() >= 2; }, waitMs), gw.log().constData());
    QVERIFY2(locksHeldBy(gw.pid(), db()) > 0, gw.log().constData());

    // The README's count, and a table of the reader's own with a row in it.
    bool ok = false;
    const QByteArray counted = shell(db(), QStringLiteral("SELECT count(*) FROM readings"), &ok);
    QVERIFY(ok);
    QVERIFY2(counted.toInt() >= 3, counted.constData());
    shell(db(), QStringLiteral("CREATE TABLE IF NOT EXISTS my_notes(note TEXT); INSERT INTO my_notes VALUES('seen')"), &ok);
    QVERIFY(ok);
    QVERIFY2(locksHeldBy(gw.pid(), db()) > 0, gw.log().constData());
    QVERIFY(QFileInfo::exists(db() + QStringLiteral("-wal")));
    QVERIFY(!writesADeletedWal(gw.pid()));

    const int before = storedReadings(db(), QStringLiteral("m1")).size();
    QVERIFY2(waitForReadings(before + 3), gw.log().constData());
    QVERIFY2(locksHeldBy(gw.pid(), db()) > 0, gw.log().constData());
    const QVector<StoredReading> kept = storedReadings(db(), QStringLiteral("m1"));
    gw.kill();

    GatewayRun again(runtime());
    QVERIFY(again.start(args(withPg)));
    QVERIFY2(waitForReadings(kept.size() + 3), again.log().constData());
    QVERIFY2(locksHeldBy(again.pid(), db()) > 0, again.log().constData());
    if (withPg) {
      const int target = storedReadings(db(), QStringLiteral("m1")).size();
      QVERIFY2(QTest::qWaitFor([&] { return pgCount() >= target; }, waitMs), again.log().constData());
    }
    QVERIFY(again.terminate());
    QCOMPARE(again.exitCode(), 0);

    const QVector<StoredReading> after = storedReadings(db(), QStringLiteral("m1"));
    for (const StoredReading& k : kept) {
      QVERIFY2(k.seq <= after.size() && after[k.seq - 1].time == k.time && after[k.seq - 1].energyImport == k.energyImport,
               qPrintable(QStringLiteral("seq %1 lost or given again").arg(k.seq)));
    }
    QVERIFY2(checkSeqAndTotals(after).isEmpty(), qPrintable(checkSeqAndTotals(after)));
    QCOMPARE(shell(db(), QStringLiteral("SELECT note FROM my_notes"), &ok), QByteArray("seen"));
    if (withPg) {
      const auto remote = pg_->query(
          QStringLiteral("SELECT seq, to_char(time_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                         "energy_import FROM acmeter.readings WHERE meter = %1 ORDER BY seq")
              .arg(quoted(QStringLiteral("m1"))));
      QCOMPARE(remote.size(), after.size());
      for (int i = 0; i < after.size(); ++i) {
        QCOMPARE(remote[i][0].toLongLong(), after[i].seq);
        QCOMPARE(remote[i][1], after[i].time);
        QCOMPARE(remote[i][2].toDouble(), after[i].energyImport);
      }
    }
  }

  // As if a reader had deleted the WAL of a gateway that was then killed: what the database
  // lost is said once, and seq goes on above every number given out, so that no number the
  // server (or the broker) holds is given to another reading.
  void aLostWalIsSaidOnceAndNoSeqIsGivenTwice() {
    pg_ = std::make_unique<PgServer>();
    QVERIFY2(pg_->start(), qPrintable(pg_->error()));
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args(true)));
    QVERIFY2(waitForReadings(4), gw.log().constData());
    QVERIFY2(QTest::qWaitFor([&] { return pgCount() >= 3; }, waitMs), gw.log().constData());
    gw.kill();
    const QVector<StoredReading> kept = storedReadings(db(), QStringLiteral("m1"));
    QVERIFY(QFile::remove(db() + QStringLiteral("-wal")));
    QFile::remove(db() + QStringLiteral("-shm"));
    const qint64 given = kept.last().seq;

    GatewayRun again(runtime());
    QVERIFY(again.start(args(true)));
    QVERIFY2(again.waitForLog("database: it lacks readings it had written"), again.log().constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   const auto rows = storedReadings(db(), QStringLiteral("m1"));
                   return !rows.isEmpty() && rows.last().seq > given + 2;
                 },
                 waitMs),
             again.log().constData());
    const qint64 newest = storedReadings(db(), QStringLiteral("m1")).last().seq;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   const auto rows = pg_->query(QStringLiteral("SELECT max(seq) FROM acmeter.readings WHERE meter = 'm1'"));
                   return !rows.isEmpty() && rows.front().value(0).toLongLong() >= newest;
                 },
                 waitMs),
             again.log().constData());
    QVERIFY(again.terminate());
    QCOMPARE(again.log().count("database: it lacks readings it had written"), 1);

    // Locally: what survived is unchanged, and everything new is above every number given.
    const QVector<StoredReading> after = storedReadings(db(), QStringLiteral("m1"));
    QHash<qint64, QString> timeOf;
    for (const StoredReading& k : kept) timeOf[k.seq] = k.time;
    for (const StoredReading& a : after) {
      if (a.seq <= given) {
        QVERIFY2(timeOf.value(a.seq) == a.time, qPrintable(QStringLiteral("seq %1 given again").arg(a.seq)));
      }
    }
    QVERIFY(after.last().seq > given);
    // The totals go on from above any the server was given: they never fall for it.
    const auto told = pg_->query(QStringLiteral("SELECT max(energy_import) FROM acmeter.readings WHERE meter = 'm1' AND seq <= %1")
                                     .arg(given));
    QVERIFY(!told.isEmpty());
    for (const StoredReading& a : after) {
      if (a.seq > given)
        QVERIFY2(a.energyImport >= told.front().value(0).toDouble(),
                 qPrintable(QStringLiteral("seq %1: %2 kWh, below the %3 kWh the server holds")
                                .arg(a.seq)
                                .arg(a.energyImport)
                                .arg(told.front().value(0))));
    }
    // On the server: one reading per seq, and each the local one where both hold it.
    const auto remote = pg_->query(
        QStringLiteral("SELECT seq, to_char(time_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') "
                       "FROM acmeter.readings WHERE meter = 'm1' ORDER BY seq"));
    QVERIFY(!remote.isEmpty());
    for (const QStringList& r : remote) {
      const qint64 seq = r[0].toLongLong();
      if (timeOf.contains(seq)) QVERIFY2(timeOf[seq] == r[1], qPrintable(QStringLiteral("seq %1 differs").arg(seq)));
      for (const StoredReading& a : after) {
        if (a.seq == seq) QVERIFY2(a.time == r[1], qPrintable(QStringLiteral("seq %1: two readings").arg(seq)));
      }
    }
  }

  // Kills at random moments, over and over, of a gateway on a fast meter with PostgreSQL and a
  // broker, while the shell reads and writes the database beside it: nothing is lost and no
  // seq is given twice, locally, in PostgreSQL or on the broker, compared seq by seq. 50 runs
  // (about 90 s; 10 under AddressSanitizer); AC_KILL_RUNS=N for another count (a longer soak).
  void killsAtRandomMomentsLoseNothing() {
#ifdef __SANITIZE_ADDRESS__
    const int usual = 10;  // instrumented, each run takes several times as long
#else
    const int usual = 50;
#endif
    const int runs = qEnvironmentVariableIsSet("AC_KILL_RUNS") ? qEnvironmentVariableIntValue("AC_KILL_RUNS") : usual;
    pg_ = std::make_unique<PgServer>();
    QVERIFY2(pg_->start(), qPrintable(pg_->error()));
    Broker broker;
    QVERIFY(broker.start());
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    SimMeter fast(runtime(), QStringLiteral("fast"));
    QVERIFY2(fast.start({QStringLiteral("--fast"), QStringLiteral("--irms"), QStringLiteral("3")}), qPrintable(fast.error()));
    const QStringList a{QStringLiteral("--db"), db(), QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                        QStringLiteral("--pg"), pg_->conninfo(), QStringLiteral("--pg-password-file"),
                        pg_->passwordFile(pg_->password()), QStringLiteral("sim:fast")};
    const auto stored = [&] { return storedReadings(db(), QStringLiteral("fast")); };
    QRandomGenerator random(20270104);
    bool ok = false;
    for (int run = 0; run < runs; ++run) {
      GatewayRun gw(runtime());
      QVERIFY(gw.start(a));
      const int before = stored().size();
      QVERIFY2(QTest::qWaitFor([&] { return stored().size() > before; }, waitMs), gw.log().constData());
      shell(db(), QStringLiteral("SELECT count(*) FROM readings"), &ok);
      QVERIFY(ok);
      shell(db(), QStringLiteral("CREATE TABLE IF NOT EXISTS my_notes(note TEXT); INSERT INTO my_notes VALUES('run %1')").arg(run),
            &ok);
      QVERIFY(ok);
      QTest::qWait(static_cast<int>(random.bounded(50, 1500)));
      gw.kill();
    }
    GatewayRun last(runtime());
    QVERIFY(last.start(a));
    const qint64 newest = [&] {
      const int before = stored().size();
      (void)QTest::qWaitFor([&] { return stored().size() > before + 100; }, waitMs);
      return stored().isEmpty() ? qint64(0) : stored().last().seq;
    }();
    QVERIFY(fast.terminate());
    const auto pgNewest = [&] {
      const auto rows = pg_->query(QStringLiteral("SELECT max(seq) FROM acmeter.readings WHERE meter = 'fast'"));
      return rows.isEmpty() ? qint64(0) : rows.front().value(0).toLongLong();
    };
    const qint64 all = [&] {
      const auto rows = stored();
      return rows.isEmpty() ? qint64(0) : rows.last().seq;
    }();
    QVERIFY(all >= newest);
    QVERIFY2(QTest::qWaitFor([&] { return pgNewest() >= all; }, waitMs), last.log().constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   const auto states = probe.states(QStringLiteral("acmeter"), QStringLiteral("fast"));
                   return !states.isEmpty() && seqOf(states.back()) >= all;
                 },
                 waitMs),
             last.log().constData());
    QVERIFY(last.terminate());
    QCOMPARE(last.exitCode(), 0);

    const QVector<StoredReading> local = stored();
    QVERIFY2(checkSeqAndTotals(local).isEmpty(), qPrintable(checkSeqAndTotals(local)));
    const auto remote = pg_->query(
        QStringLiteral("SELECT seq, to_char(time_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
                       "energy_import FROM acmeter.readings WHERE meter = 'fast' ORDER BY seq"));
    QCOMPARE(remote.size(), local.size());
    for (int i = 0; i < local.size(); ++i) {
      QCOMPARE(remote[i][0].toLongLong(), local[i].seq);
      QCOMPARE(remote[i][1], local[i].time);
      QCOMPARE(remote[i][2].toDouble(), local[i].energyImport);
    }
    // Every state message is the local reading of its seq (a repeat carries the same).
    const QVector<QJsonObject> states = probe.states(QStringLiteral("acmeter"), QStringLiteral("fast"));
    for (const QJsonObject& st : states) {
      const qint64 seq = seqOf(st);
      QVERIFY2(seq >= 1 && seq <= local.size(), qPrintable(QStringLiteral("seq %1 not stored").arg(seq)));
      const StoredReading& r = local[seq - 1];
      QVERIFY2(st[QStringLiteral("time")].toString() == r.time && st[QStringLiteral("energy_import")].toDouble() == r.energyImport,
               qPrintable(QStringLiteral("seq %1 published with another reading").arg(seq)));
    }
    const QString order = inOrderAtLeastOnce(seqs(states), 1, all);
    QVERIFY2(order.isEmpty(), qPrintable(order));
    QCOMPARE(shell(db(), QStringLiteral("SELECT count(*) FROM my_notes"), &ok), QByteArray::number(runs));
    qInfo("%d kills, %lld readings, %d state messages", runs, static_cast<long long>(local.size()),
          static_cast<int>(states.size()));
  }

  // A copy made with the shell's .backup while acgate writes opens and holds the readings.
  void aBackupWhileItRuns() {
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args(false)));
    QVERIFY2(waitForReadings(3), gw.log().constData());
    const QString copy = dir_->path(QStringLiteral("copy.sqlite"));
    bool ok = false;
    shell(db(), QStringLiteral(".backup ") + quoted(copy), &ok);
    QVERIFY(ok);
    QVERIFY2(locksHeldBy(gw.pid(), db()) > 0, gw.log().constData());
    const int before = storedReadings(db(), QStringLiteral("m1")).size();
    QVERIFY2(waitForReadings(before + 2), gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(shell(copy, QStringLiteral("PRAGMA integrity_check"), &ok), QByteArray("ok"));
    const QVector<StoredReading> copied = storedReadings(copy, QStringLiteral("m1"));
    QVERIFY(copied.size() >= 3);
    QVERIFY2(checkSeqAndTotals(copied).isEmpty(), qPrintable(checkSeqAndTotals(copied)));
    const QVector<StoredReading> all = storedReadings(db(), QStringLiteral("m1"));
    for (const StoredReading& c : copied) QCOMPARE(all[c.seq - 1].time, c.time);
  }
};

QTEST_GUILESS_MAIN(GatewayReadersTest)
#include "test_gatewayReaders.moc"
