// acgate into a real PostgreSQL server started here: the rows per second it commits, next to a
// plain Python script (psycopg2) moving the same rows from a SQLite file into the same server,
// and many gateways of many meters at one frame a second (lag from a frame's last byte to its
// row in the server, the gateways' CPU and the server's). Prints figures; asserts nothing.
//
//   bench_fleet [--fast-meters 4] [--seconds 10] [--gateways 16] [--meters 200] [--lag-seconds 30]
//
// The meters are ptys fed with frames that acfront-sim made (see benchFeed.h).
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "benchFeed.h"
#include "frame.h"
#include "gatewayRun.h"
#include "pgServer.h"
#include "sqliteDb.h"

namespace {

int64_t wallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void pause(int ms) { QTest::qWait(ms); }

// Waits for `done`; says so when it did not come.
void waitFor(const std::function<bool()>& done, int timeoutMs, const char* what) {
  if (!QTest::qWaitFor(done, timeoutMs)) std::printf("(waited %d ms in vain for %s)\n", timeoutMs, what);
}

// Readings in a gateway's database, and how many of them the server holds (by its marks;
// seq runs from 1 without gaps in these runs).
struct Counts {
  int64_t stored = 0, forwarded = 0;
};
Counts counts(const QString& db) {
  Counts c;
  try {
    sqlite::Database d = openReadOnly(db);
    sqlite::Statement a = d.prepare("SELECT COUNT(*) FROM readings");
    if (a.step()) c.stored = a.int64(0);
    sqlite::Statement b = d.prepare("SELECT COALESCE(SUM(seq), 0) FROM sink_forwarded WHERE sink = 'postgres'");
    if (b.step()) c.forwarded = b.int64(0);
  } catch (const sqlite::Error&) {
  }
  return c;
}

// CPU seconds of the server: the postmaster and its children.
double serverCpu(qint64 postmaster) {
  double total = processUse(postmaster).cpuSeconds;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    const qint64 pid = QByteArray(e->d_name).toLongLong();
    if (pid <= 0) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray s = stat.readAll();
    const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
    if (f.size() > 1 && f[1].toLongLong() == postmaster) total += processUse(pid).cpuSeconds;
  }
  if (d) closedir(d);
  return total;
}

QStringList pgArgs(const PgServer& pg, const QString& db, const QString& database, const QString& passwordFile) {
  return {QStringLiteral("--db"), db, QStringLiteral("--pg"), pg.conninfo(database), QStringLiteral("--pg-password-file"),
          passwordFile};
}

// ---- 1. ingest: one gateway of fast meters, then the same rows from the file, and Python ----

void ingest(PgServer& pg, int meters, int seconds, const std::vector<Frames>& recorded, const QString& dir) {
  std::printf("\n== ingest: one gateway, %d fast meters, %d s measured ==\n", meters, seconds);
  const QString password = pg.passwordFile(pg.password());
  const QString live = dir + QStringLiteral("/ingest.sqlite");
  {
    FastFeed feed(meters, recorded);
    GatewayRun gw(dir);
    gw.start(pgArgs(pg, live, QStringLiteral("fleet"), password) + feed.paths());
    waitFor([&] { return counts(live).forwarded > 0; }, 30000, "the first rows in PostgreSQL");
    pause(2000);
    const Counts a = counts(live);
    const ProcessUse before = processUse(gw.pid());
    const int64_t t = monoNs();
    pause(seconds * 1000);
    const Counts b = counts(live);
    const ProcessUse after = processUse(gw.pid());
    const double s = static_cast<double>(monoNs() - t) / 1e9;
    std::printf("live: stored %.0f rows/s, committed in PostgreSQL %.0f rows/s; acgate %.0f %% of a core\n",
                static_cast<double>(b.stored - a.stored) / s, static_cast<double>(b.forwarded - a.forwarded) / s,
                100.0 * (after.cpuSeconds - before.cpuSeconds) / s);
    gw.terminate(60000);
  }

  // The same rows as a backlog: a copy of the file with no marks, into a database of its own.
  const QString backlog = dir + QStringLiteral("/backlog.sqlite");
  QFile::remove(backlog);
  int64_t rows = 0;
  {
    sqlite::Database d(QFile::encodeName(live).toStdString());
    d.exec("VACUUM INTO '" + QFile::encodeName(backlog).toStdString() + "'");
  }
  {
    sqlite::Database d(QFile::encodeName(backlog).toStdString());
    d.exec("DELETE FROM sink_forwarded");
    sqlite::Statement c = d.prepare("SELECT COUNT(*) FROM readings");
    if (c.step()) rows = c.int64(0);
  }
  pg.query(QStringLiteral("CREATE DATABASE drain OWNER acgate"));
  GatewayRun gw(dir);
  const int64_t t = monoNs();
  gw.start(pgArgs(pg, backlog, QStringLiteral("drain"), password) << QStringLiteral("sim:idle"));
  waitFor([&] { return counts(backlog).forwarded >= rows; }, 600000, "the whole backlog");
  const double acgateSeconds = static_cast<double>(monoNs() - t) / 1e9;
  gw.terminate(60000);
  const double acgateRate = static_cast<double>(rows) / acgateSeconds;
  std::printf("backlog of %lld rows from the file: acgate %.0f rows/s (%.2f s, from its start)\n",
              static_cast<long long>(rows), acgateRate, acgateSeconds);

  // The Python script into a database whose schema acgate made.
  pg.query(QStringLiteral("CREATE DATABASE python OWNER acgate"));
  {
    GatewayRun schema(dir);
    schema.start(pgArgs(pg, dir + QStringLiteral("/schema.sqlite"), QStringLiteral("python"), password)
                 << QStringLiteral("sim:idle"));
    schema.waitForLog("PostgreSQL: connected");
    schema.terminate();
  }
  QProcess py;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PGPASSWORD"), pg.password());
  py.setProcessEnvironment(env);
  py.start(QStringLiteral(AC_PYTHON3), {QStringLiteral(AC_PYTHON_FLEET), backlog, pg.conninfo(QStringLiteral("python")),
                                        QStringLiteral("python")});
  py.waitForFinished(1800000);
  const QList<QByteArray> out = py.readAllStandardOutput().trimmed().split(' ');
  if (out.size() != 2) {
    std::printf("python: %s\n", py.readAllStandardError().constData());
    return;
  }
  const double pyRate = out[0].toDouble() / out[1].toDouble();
  std::printf("the same rows by the Python script (psycopg2 execute_values, 5000 a batch): %.0f rows/s (%.2f s, "
              "its loop only): acgate %.1f times as fast\n",
              pyRate, out[1].toDouble(), acgateRate / pyRate);
}

// ---- 2. many gateways of many meters at one frame a second ----

void fleet(PgServer& pg, int gateways, int meters, int seconds, const std::vector<Frames>& recorded, const QString& dir) {
  std::printf("\n== %d gateways x %d meters at 1 frame/s into one PostgreSQL, %d s measured ==\n", gateways, meters,
              seconds);
  pg.query(QStringLiteral("CREATE DATABASE many OWNER acgate"));
  const QString password = pg.passwordFile(pg.password());
  std::vector<std::unique_ptr<FeedPty>> ptys;
  std::vector<std::unique_ptr<GatewayRun>> gws;
  std::map<QString, int> byId;
  for (int g = 0; g < gateways; ++g) {
    QStringList args = pgArgs(pg, dir + QStringLiteral("/many-%1.sqlite").arg(g), QStringLiteral("many"), password);
    for (int i = 0; i < meters; ++i) {
      ptys.push_back(std::make_unique<FeedPty>());
      args << QString::fromStdString(ptys.back()->path());
      byId[QFileInfo(QString::fromStdString(ptys.back()->path())).fileName()] = static_cast<int>(ptys.size()) - 1;
    }
    gws.push_back(std::make_unique<GatewayRun>(dir));
    gws.back()->start(args);
  }
  const bool allOpen = QTest::qWaitFor(
      [&] { return std::all_of(ptys.begin(), ptys.end(), [](const auto& p) { return p->startByte(); }); }, 120000);
  if (!allOpen) {
    std::printf("not every meter was opened\n");
    return;
  }
  const int warmup = 5;
  const int total = warmup + seconds;
  const std::size_t n = ptys.size();
  std::vector<std::vector<int64_t>> sentAt(n, std::vector<int64_t>(static_cast<std::size_t>(total), 0));
  std::atomic<bool> stop{false};
  const int64_t t0 = monoNs() + 200000000;
  std::thread feeder([&] {
    for (int k = 0; k < total; ++k) {
      for (std::size_t i = 0; i < n; ++i) {
        const int64_t at = t0 + int64_t(k) * 1000000000 + static_cast<int64_t>(i) * 1000000000 / static_cast<int64_t>(n);
        timespec ts{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        const Frames& f = recorded[i % recorded.size()];
        const uint8_t* frame = f.data() + (static_cast<std::size_t>(k) % (f.size() / frameSize)) * frameSize;
        ptys[i]->write(frame, frameSize, stop);
        sentAt[i][static_cast<std::size_t>(k)] = wallNs();
      }
    }
  });
  waitFor([&] { return monoNs() > t0 + int64_t(warmup) * 1000000000; }, (warmup + 5) * 1000, "the warm-up");
  std::vector<double> before;
  for (auto& gw : gws) before.push_back(processUse(gw->pid()).cpuSeconds);
  const double pgBefore = serverCpu(pg.serverPid());
  const int64_t from = monoNs();
  waitFor([&] { return monoNs() > from + int64_t(seconds) * 1000000000; }, (seconds + 5) * 1000, "the end");
  double gwCpu = 0;
  for (std::size_t g = 0; g < gws.size(); ++g) gwCpu += processUse(gws[g]->pid()).cpuSeconds - before[g];
  const double pgCpu = serverCpu(pg.serverPid()) - pgBefore;
  const double elapsed = static_cast<double>(monoNs() - from) / 1e9;
  feeder.join();
  pause(3000);

  // The lag: stored_at (the server's clock as the row went in) minus the frame's last byte.
  std::vector<double> lagMs;
  std::size_t missing = 0;
  const auto rows = pg.query(QStringLiteral("SELECT meter, seq, (extract(epoch FROM stored_at) * 1000000)::bigint "
                                            "FROM acmeter.readings WHERE seq > %1 AND seq <= %2")
                                 .arg(warmup)
                                 .arg(total),
                             nullptr, QStringLiteral("many"));
  std::vector<std::vector<bool>> seen(n, std::vector<bool>(static_cast<std::size_t>(total), false));
  for (const QStringList& r : rows) {
    const auto it = byId.find(r[0]);
    if (it == byId.end()) continue;
    const std::size_t i = static_cast<std::size_t>(it->second), k = static_cast<std::size_t>(r[1].toLongLong() - 1);
    seen[i][k] = true;
    lagMs.push_back(static_cast<double>(r[2].toLongLong() * 1000 - sentAt[i][k]) / 1e6);
  }
  for (std::size_t i = 0; i < n; ++i)
    for (int k = warmup; k < total; ++k) missing += seen[i][static_cast<std::size_t>(k)] ? 0 : 1;
  std::printf("lag, a frame's last byte to its row in PostgreSQL: p50 %.0f ms, p99 %.0f ms, max %.0f ms "
              "(%zu rows, %zu missing)\n",
              percentile(lagMs, 0.5), percentile(lagMs, 0.99),
              lagMs.empty() ? 0.0 : *std::max_element(lagMs.begin(), lagMs.end()), lagMs.size(), missing);
  std::printf("the %d gateways' CPU: %.1f %% of one core together (%.2f %% each)\n", gateways, 100.0 * gwCpu / elapsed,
              100.0 * gwCpu / elapsed / gateways);
  std::printf("PostgreSQL's CPU: %.1f %% of one core\n", 100.0 * pgCpu / elapsed);
  for (auto& gw : gws) gw->terminate(60000);
  for (const QByteArray& line : gws.front()->log().split('\n'))
    if (line.contains("PostgreSQL")) std::printf("  | %s\n", line.constData());
}

int intArg(const QStringList& a, const QString& name, int value) {
  const int at = a.indexOf(name);
  return at >= 0 && at + 1 < a.size() ? a[at + 1].toInt() : value;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList a = app.arguments();
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  QTemporaryDir dir;
  PgServer pg(true);
  if (!pg.start()) {
    std::printf("PostgreSQL: %s\n", qPrintable(pg.error()));
    return 1;
  }
  std::vector<Frames> recorded;
  for (const QStringList& load : {QStringList{QStringLiteral("--irms"), QStringLiteral("5")},
                                  QStringList{QStringLiteral("--irms"), QStringLiteral("1"), QStringLiteral("--phase"),
                                              QStringLiteral("-30")}})
    recorded.push_back(recordFrames(load, 60));
  std::printf("PostgreSQL 15 (fsync on) on a socket folder; %d cores\n", static_cast<int>(std::thread::hardware_concurrency()));
  ingest(pg, intArg(a, QStringLiteral("--fast-meters"), 4), intArg(a, QStringLiteral("--seconds"), 10), recorded,
         dir.path());
  fleet(pg, intArg(a, QStringLiteral("--gateways"), 16), intArg(a, QStringLiteral("--meters"), 200),
        intArg(a, QStringLiteral("--lag-seconds"), 30), recorded, dir.path());
  return 0;
}
