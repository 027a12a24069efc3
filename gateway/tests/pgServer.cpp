#include "pgServer.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

const QString bin = QStringLiteral("/usr/lib/postgresql/15/bin/");

}  // namespace

PgServer::PgServer(bool durable) : durable_(durable) {}

PgServer::~PgServer() {
  if (running_) stop();
}

bool PgServer::run(const QStringList& args) {
  QProcess p;
  QStringList full = args;
  if (::geteuid() == 0) {
    p.setProgram(QStringLiteral("runuser"));
    full.prepend(QStringLiteral("--"));
    full.prepend(QStringLiteral("postgres"));
    full.prepend(QStringLiteral("-u"));
  } else {
    p.setProgram(full.takeFirst());
  }
  p.setArguments(full);
  p.setWorkingDirectory(dir_.path());
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start();
  if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    error_ = args.join(QLatin1Char(' ')) + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll());
    return false;
  }
  return true;
}

bool PgServer::start() {
  if (!dir_.isValid() || !QDir().mkpath(socketDir())) {
    error_ = QStringLiteral("no temporary folder");
    return false;
  }
  if (!made_) {
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) {
        error_ = QStringLiteral("no user postgres (Debian's postgresql-15 makes it)");
        return false;
      }
      const QByteArray top = QFile::encodeName(dir_.path()), sock = QFile::encodeName(socketDir());
      if (::chown(top.constData(), pw->pw_uid, pw->pw_gid) != 0 || ::chown(sock.constData(), pw->pw_uid, pw->pw_gid) != 0) {
        error_ = QStringLiteral("cannot hand the temporary folder to postgres");
        return false;
      }
    }
    if (!run({bin + QStringLiteral("initdb"), QStringLiteral("-D"), data(), QStringLiteral("-U"),
              QStringLiteral("postgres"), QStringLiteral("--auth-local=trust"), QStringLiteral("--no-sync"),
              QStringLiteral("--no-instructions")})) {
      return false;
    }
    // The superuser without a password for the test; acgate's role with one.
    QFile hba(data() + QStringLiteral("/pg_hba.conf"));
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        hba.write("local all postgres trust\nlocal all all scram-sha-256\n") < 0) {
      error_ = QStringLiteral("cannot write pg_hba.conf");
      return false;
    }
    hba.close();
  }
  if (!run({bin + QStringLiteral("pg_ctl"), QStringLiteral("start"), QStringLiteral("-w"), QStringLiteral("-t"),
            QStringLiteral("60"), QStringLiteral("-D"), data(), QStringLiteral("-l"),
            logFile(), QStringLiteral("-o"),
            QStringLiteral("-k %1 -c listen_addresses='' -c fsync=%2").arg(socketDir(), durable_ ? "on" : "off")})) {
    return false;
  }
  running_ = true;
  if (!made_) {
    QString e;
    query(QStringLiteral("CREATE ROLE acgate LOGIN PASSWORD '%1'").arg(password()), &e);
    if (e.isEmpty()) query(QStringLiteral("CREATE DATABASE fleet OWNER acgate"), &e);
    if (!e.isEmpty()) {
      error_ = e;
      return false;
    }
    made_ = true;
  }
  return true;
}

bool PgServer::stop() {
  if (!running_) return true;
  running_ = false;
  return run({bin + QStringLiteral("pg_ctl"), QStringLiteral("stop"), QStringLiteral("-w"), QStringLiteral("-m"),
              QStringLiteral("fast"), QStringLiteral("-D"), data()});
}

QString PgServer::conninfo() const {
  return QStringLiteral("host=%1 dbname=fleet user=acgate").arg(socketDir());
}

QString PgServer::passwordFile(const QString& password) const {
  const QString path = dir_.filePath(QStringLiteral("password-%1").arg(qHash(password)));
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    f.write(password.toUtf8() + '\n');
  }
  return path;
}

QVector<QStringList> PgServer::query(const QString& sql, QString* error, const QString& database) const {
  QVector<QStringList> rows;
  // The database fleet once made; before, the one initdb made.
  const QString name = !database.isEmpty() ? database : made_ ? QStringLiteral("fleet") : QStringLiteral("postgres");
  const QByteArray info = QStringLiteral("host=%1 user=postgres dbname=%2").arg(socketDir(), name).toUtf8();
  PGconn* c = PQconnectdb(info.constData());
  if (PQstatus(c) != CONNECTION_OK) {
    if (error) *error = QString::fromUtf8(PQerrorMessage(c));
    PQfinish(c);
    return rows;
  }
  PGresult* r = PQexec(c, sql.toUtf8().constData());
  const ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      QStringList row;
      for (int j = 0; j < PQnfields(r); ++j)
        row << (PQgetisnull(r, i, j) ? QString() : QString::fromUtf8(PQgetvalue(r, i, j)));
      rows.push_back(row);
    }
  } else if (st != PGRES_COMMAND_OK && error) {
    *error = QString::fromUtf8(PQresultErrorMessage(r));
  }
  PQclear(r);
  PQfinish(c);
  return rows;
}

qint64 PgServer::serverPid() const {
  QFile f(data() + QStringLiteral("/postmaster.pid"));
  if (!running_ || !f.open(QIODevice::ReadOnly)) return 0;
  return f.readLine().trimmed().toLongLong();
}

QByteArray PgServer::log() const {
  QFile f(logFile());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
