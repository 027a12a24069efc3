#include "gatewayRun.h"

#include <signal.h>

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QtTest>

#include "sqliteDb.h"

TestFolder::TestFolder() { valid_ = dir_.isValid() && QDir().mkpath(runtime()); }

sqlite::Database openReadOnly(const QString& db) {
  sqlite::OpenOptions o;
  o.readOnly = true;
  o.wal = false;  // acgate made it a WAL database; a reader leaves the mode alone
  return sqlite::Database(QFile::encodeName(db).toStdString(), o);
}

namespace {

// acgate makes the file before its tables (`readings` is a view).
bool hasTable(sqlite::Database& d, const char* table) {
  sqlite::Statement st = d.prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1");
  st.bind(1, table);
  return st.step();
}

}  // namespace

GatewayRun::GatewayRun(QString runtimeDir) : runtimeDir_(std::move(runtimeDir)) {}

GatewayRun::~GatewayRun() {
  if (running()) {
    process_.kill();
    process_.waitForFinished(30000);
  }
}

bool GatewayRun::start(const QStringList& args) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir_);
  env.insert(env_);
  process_.setProcessEnvironment(env);
  process_.setProgram(program_.isEmpty() ? QStringLiteral(AC_GATEWAY) : program_);
  process_.setArguments(leading_ + args);
  process_.setStandardInputFile(QProcess::nullDevice());
  process_.setStandardOutputFile(QProcess::nullDevice());
  log_.clear();
  process_.start();
  return process_.waitForStarted(30000);
}

QByteArray GatewayRun::log() {
  log_ += process_.readAllStandardError();
  return log_;
}

bool GatewayRun::waitForLog(const QByteArray& text, int timeoutMs, int from) {
  return QTest::qWaitFor([&] { return log().indexOf(text, from) >= 0; }, timeoutMs) || log().indexOf(text, from) >= 0;
}

bool GatewayRun::waitForExit(int timeoutMs) {
  const bool ended = QTest::qWaitFor([&] { return !running(); }, timeoutMs);
  log();
  return ended;
}

void GatewayRun::kill() {
  process_.kill();
  process_.waitForFinished(30000);
  log();
}

bool GatewayRun::terminate(int timeoutMs) {
  process_.terminate();
  return waitForExit(timeoutMs);
}

bool GatewayRun::interrupt(int timeoutMs) {
  ::kill(static_cast<pid_t>(process_.processId()), SIGINT);
  return waitForExit(timeoutMs);
}

QVector<StoredReading> storedReadings(const QString& db, const QString& meter) {
  QVector<StoredReading> rows;
  if (!QFileInfo::exists(db)) return rows;
  sqlite::Database d = openReadOnly(db);
  if (!hasTable(d, "readings")) return rows;
  sqlite::Statement st = d.prepare(
      "SELECT meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, published, energy_import, energy_export, "
      "reactive_energy_lagging, reactive_energy_leading FROM readings WHERE ?1 = '' OR meter = ?1 ORDER BY meter, seq");
  st.bind(1, meter.toStdString());
  while (st.step()) {
    StoredReading r;
    r.meter = QString::fromStdString(st.text(0));
    r.seq = st.int64(1);
    r.time = QString::fromStdString(st.text(2));
    r.vrms = st.real(3);
    r.irms = st.real(4);
    r.freq = st.real(5);
    r.p = st.real(6);
    r.q = st.real(7);
    r.s = st.real(8);
    r.pf = st.real(9);
    r.published = static_cast<int>(st.int64(10));
    r.energyImport = st.real(11);
    r.energyExport = st.real(12);
    r.lagging = st.real(13);
    r.leading = st.real(14);
    rows.push_back(r);
  }
  return rows;
}

StoredTotals storedTotals(const QString& db, const QString& meter) {
  StoredTotals t;
  if (!QFileInfo::exists(db)) return t;
  sqlite::Database d = openReadOnly(db);
  if (!hasTable(d, "energy_totals")) return t;
  sqlite::Statement st = d.prepare(
      "SELECT last_seq, energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading, "
      "published_seq, reserved_seq FROM energy_totals WHERE meter = ?1");
  st.bind(1, meter.toStdString());
  if (st.step()) t = {st.int64(0), st.real(1), st.real(2), st.real(3), st.real(4), true, st.int64(5), st.int64(6)};
  return t;
}

QString alterDatabase(const QString& db, const QString& sql) {
  try {
    sqlite::OpenOptions o;
    o.create = false;
    sqlite::Database d(QFile::encodeName(db).toStdString(), o);
    d.exec(sql.toStdString());
  } catch (const sqlite::Error& e) {
    return QString::fromUtf8(e.what());
  }
  return {};
}

qint64 storedRejected(const QString& db, const QString& meter) {
  sqlite::Database d = openReadOnly(db);
  sqlite::Statement st = d.prepare("SELECT count FROM rejected_frames WHERE meter = ?1");
  st.bind(1, meter.toStdString());
  return st.step() ? st.int64(0) : 0;
}

qint64 storedForwarded(const QString& db, const QString& sink, const QString& meter) {
  sqlite::Database d = openReadOnly(db);
  sqlite::Statement st = d.prepare("SELECT seq FROM sink_forwarded WHERE sink = ?1 AND meter = ?2");
  st.bindAll(sink.toStdString(), meter.toStdString());
  return st.step() ? st.int64(0) : 0;
}
