// acgate as a child process of a test, and what it left in its database.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>
#include <memory>

#include "sqliteDb.h"

// A test's own folder: the runtime directory in which its simulated meters are published
// (`run`, the gateway's XDG_RUNTIME_DIR) and the gateway's database.
class TestFolder {
 public:
  TestFolder();
  bool valid() const { return valid_; }
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString runtime() const { return path(QStringLiteral("run")); }
  QString db() const { return path(QStringLiteral("acmeter.sqlite")); }

 private:
  QTemporaryDir dir_;
  bool valid_ = false;
};

// A TestFolder for each test function of a test class, held as its member: made anew by
// renew() in init(), removed with all in it by remove() in cleanup().
class FolderPerTest {
 public:
  // False when the folder could not be made.
  bool renew() {
    folder_ = std::make_unique<TestFolder>();
    return folder_->valid();
  }
  void remove() { folder_.reset(); }
  const TestFolder* operator->() const { return folder_.get(); }

 private:
  std::unique_ptr<TestFolder> folder_;
};

class GatewayRun {
 public:
  // `runtimeDir` becomes its XDG_RUNTIME_DIR, where it finds the simulated meters.
  explicit GatewayRun(QString runtimeDir);
  ~GatewayRun();
  GatewayRun(const GatewayRun&) = delete;
  GatewayRun& operator=(const GatewayRun&) = delete;

  // An environment variable for the next start, besides XDG_RUNTIME_DIR.
  void setEnv(const QString& name, const QString& value) { env_.insert(name, value); }
  // Another program for the next start instead of acgate (one built on acgate_core with a
  // test's hooks), and the arguments it takes before acgate's.
  void setProgram(const QString& program, const QStringList& leading = {}) {
    program_ = program;
    leading_ = leading;
  }
  bool start(const QStringList& args);
  // What it wrote on standard error so far.
  QByteArray log();
  // Waits until its log holds `text` (after `from` bytes).
  bool waitForLog(const QByteArray& text, int timeoutMs = 30000, int from = 0);
  bool waitForExit(int timeoutMs = 30000);
  void kill();  // SIGKILL
  bool terminate(int timeoutMs = 30000);
  bool interrupt(int timeoutMs = 30000);  // SIGINT
  bool running() const { return process_.state() != QProcess::NotRunning; }
  int exitCode() const { return process_.exitCode(); }
  QProcess::ExitStatus exitStatus() const { return process_.exitStatus(); }
  qint64 pid() const { return process_.processId(); }

 private:
  QString runtimeDir_;
  QProcessEnvironment env_;
  QString program_;
  QStringList leading_;
  QProcess process_;
  QByteArray log_;
};

// acgate's database, opened to read beside a running acgate. Throws sqlite::Error.
sqlite::Database openReadOnly(const QString& db);

// A row of the readings table.
struct StoredReading {
  QString meter;
  qint64 seq = 0;
  QString time;
  double vrms = 0, irms = 0, freq = 0, p = 0, q = 0, s = 0, pf = 0;
  int published = 0;  // 1 acknowledged, -1 refused by the client library
  double energyImport = 0, energyExport = 0, lagging = 0, leading = 0;
};

// The rows of one meter (every meter when empty), by meter and seq; read while acgate may be
// writing.
QVector<StoredReading> storedReadings(const QString& db, const QString& meter = {});
// The energy_totals row of a meter: last_seq and the four totals.
struct StoredTotals {
  qint64 lastSeq = 0;
  double energyImport = 0, energyExport = 0, lagging = 0, leading = 0;
  bool found = false;
  qint64 publishedSeq = 0, reservedSeq = 0;
};
StoredTotals storedTotals(const QString& db, const QString& meter);
// The newest seq of a meter that a sink holds, as marked in sink_forwarded; 0 for none.
qint64 storedForwarded(const QString& db, const QString& sink, const QString& meter);
// Runs `sql` on the database beside a running acgate (what a test does to it: a trigger, a
// faked end of the last run). Empty when it ran, else SQLite's reason.
QString alterDatabase(const QString& db, const QString& sql);
// The frames refused on a meter's line so far, as its row of rejected_frames says (0: none).
qint64 storedRejected(const QString& db, const QString& meter);
