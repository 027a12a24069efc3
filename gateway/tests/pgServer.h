// A real PostgreSQL 15 server for a test: initdb into a temporary folder, listening on a
// socket folder of its own only (no TCP), run as the postgres user (the server refuses root)
// and stopped with the test. It holds a database `fleet` owned by the role `acgate`, whose
// password is password().
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

class PgServer {
 public:
  // `durable`: commits reach the disk (fsync on), as in production; tests go without.
  explicit PgServer(bool durable = false);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The first start makes the cluster, the role and the database. False, with the reason in
  // error(), when the server does not come up.
  bool start();
  bool stop();

  // For acgate: the role acgate with a password (give it with passwordFile()).
  QString conninfo() const;
  QString password() const { return QStringLiteral("fleet-secret"); }
  // A file whose first line is `password`, readable by its owner only.
  QString passwordFile(const QString& password) const;
  QString error() const { return error_; }
  // The same connection string for another database of the server.
  QString conninfo(const QString& database) const { return conninfo() + QStringLiteral(" dbname=") + database; }
  // The postmaster's pid while it runs (its backends are its children); 0 otherwise.
  qint64 serverPid() const;
  // What the server has written to its log so far (a line for each refused login, say).
  QByteArray log() const;

  // Runs `sql` in the database fleet (or `database`) as the superuser: the rows of its last
  // statement, each value as text (NULL as a null QString). Sets `error` (when given) on failure.
  QVector<QStringList> query(const QString& sql, QString* error = nullptr, const QString& database = {}) const;

 private:
  bool run(const QStringList& args);  // a server program as the postgres user
  QString data() const { return dir_.filePath(QStringLiteral("data")); }
  QString socketDir() const { return dir_.filePath(QStringLiteral("socket")); }
  QString logFile() const { return dir_.filePath(QStringLiteral("server.log")); }

  QTemporaryDir dir_;
  bool durable_ = false;
  bool made_ = false;
  bool running_ = false;
  QString error_;
};
