// acgate as the service unit runs it, as an unprivileged user of its own: the installer's
// steps at the top of doc/acgate.service (and of its PostgreSQL drop-in) carried out under a
// folder standing for /, systemd's part done as systemd does it (the credentials copied for the
// service's user alone, the state directory its own, umask 077), and the unit's ExecStart run
// as a user id of the dynamic users' range with no capabilities. Every file must be read;
// with the folder made as the old steps made it (mode 700), the reason is said. Root only.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include "broker.h"
#include "gatewayRun.h"

namespace {

constexpr int waitMs = 60000;
// A user and group id no account has: as DynamicUser's (61184-65519).
constexpr uid_t serviceUid = 63917;

QString readText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool writeText(const QString& path, const QString& text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) >= 0;
}

// The shell steps of a file's head comment: the lines "#   install …" and "#   (umask …".
QStringList installSteps(const QString& file) {
  QStringList steps;
  for (const QString& line : readText(file).split(QLatin1Char('\n'))) {
    if (line.startsWith(QStringLiteral("#   install ")) || line.startsWith(QStringLiteral("#   (umask ")))
      steps << line.mid(4);
  }
  return steps;
}

// The unit's settings KEY=VALUE (continued lines joined), in order.
QVector<QPair<QString, QString>> settings(const QString& file) {
  QVector<QPair<QString, QString>> out;
  const QString text = readText(file).replace(QStringLiteral("\\\n"), QStringLiteral(" "));
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1Char('#')) || !line.contains(QLatin1Char('='))) continue;
    const int eq = line.indexOf(QLatin1Char('='));
    out.push_back({line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
  }
  return out;
}

bool run(const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  const bool ok = p.waitForFinished(waitMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  if (output != nullptr) *output = QString::fromLocal8Bit(p.readAll());
  return ok;
}

}  // namespace

class GatewayUnitTest : public QObject {
  Q_OBJECT

  QTemporaryDir top_;
  QString root_;  // stands for /
  QString doc_ = QStringLiteral(AC_SOURCE_DIR "/doc");

  // A path of the installed system, under root_.
  QString at(const QString& path) const { return root_ + path; }
  // A text of the installer's (a step, a setting) with its absolute paths under root_.
  QString rooted(QString text) const {
    text.replace(QStringLiteral("build/host/gateway/acgate"), QStringLiteral(AC_GATEWAY));
    text.replace(QRegularExpression(QStringLiteral("(^|[ :\"=])doc/")), QStringLiteral("\\1") + doc_ + QLatin1Char('/'));
    for (const char* dir : {"/etc/", "/usr/local/bin/", "/var/lib/acgate", "/run/credentials/"})
      text.replace(QRegularExpression(QStringLiteral("(^|[ :\"=])") + QLatin1String(dir)),
                   QStringLiteral("\\1") + root_ + QLatin1String(dir));
    return text;
  }

 private slots:
  void initTestCase() {
    if (geteuid() != 0) QSKIP("needs root: the service's user is another user id");
    QVERIFY(top_.isValid());
    root_ = top_.filePath(QStringLiteral("root"));
    // What any system has: the folders the steps install into.
    for (const char* dir : {"/usr/local/bin", "/etc/systemd/system", "/var/lib", "/run"})
      QVERIFY(QDir().mkpath(at(QLatin1String(dir))));
    QVERIFY(run(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("755"), top_.path()}));
  }

  void theUnitReadsEveryFileAsInstalled() {
    // The installer's steps, the broker's and PostgreSQL's.
    const QStringList steps = installSteps(doc_ + QStringLiteral("/acgate.service"));
    QVERIFY(steps.size() >= 7);
    for (const QString& step : steps) {
      QString out;
      QVERIFY2(run(QStringLiteral("sh"), {QStringLiteral("-c"), rooted(step)}, &out), qPrintable(step + ": " + out));
    }
    // [postgres] of the sample taken in, its connection string the installer's own (here a
    // port nobody listens on: acgate reads its password at the start, then retries).
    const quint16 pgPort = freeLoopbackPort();
    QString toml = readText(at(QStringLiteral("/etc/acgate/acgate.toml")));
    QVERIFY(toml.contains(QStringLiteral("# [postgres]")));
    toml.replace(QRegularExpression(QStringLiteral("^# (\\[postgres\\]|password_file = |retention_days = )"),
                                    QRegularExpression::MultilineOption),
                 QStringLiteral("\\1"));
    toml.replace(QRegularExpression(QStringLiteral("^# conninfo = .*$"), QRegularExpression::MultilineOption),
                 QStringLiteral("conninfo = \"host=127.0.0.1 port=%1 dbname=fleet user=acgate connect_timeout=2\"").arg(pgPort));
    // The files' paths under root_, as a chroot would see them.
    QVERIFY(writeText(at(QStringLiteral("/etc/acgate/acgate.toml")), rooted(toml)));

    // systemd's part, from the unit and its drop-in.
    auto unit = settings(at(QStringLiteral("/etc/systemd/system/acgate.service")));
    unit += settings(at(QStringLiteral("/etc/systemd/system/acgate.service.d/postgres.conf")));
    const QString credentials = at(QStringLiteral("/run/credentials/acgate.service"));
    QVERIFY(QDir().mkpath(credentials));
    QString execStart, workingDirectory;
    int loaded = 0;
    const QString owner = QString::number(serviceUid) + QLatin1Char(':') + QString::number(serviceUid);
    for (const auto& [key, value] : unit) {
      if (key == QStringLiteral("LoadCredential")) {
        const int colon = value.indexOf(QLatin1Char(':'));
        const QString copy = credentials + QLatin1Char('/') + value.left(colon);
        QVERIFY2(QFile::copy(rooted(value.mid(colon + 1)), copy), qPrintable(value));
        QVERIFY(run(QStringLiteral("chown"), {owner, copy}));
        QVERIFY(run(QStringLiteral("chmod"), {QStringLiteral("400"), copy}));
        ++loaded;
      } else if (key == QStringLiteral("StateDirectory")) {
        const QString state = at(QStringLiteral("/var/lib/")) + value;
        QVERIFY(QDir().mkpath(state));
        QVERIFY(run(QStringLiteral("chown"), {owner, state}));
        QVERIFY(run(QStringLiteral("chmod"), {QStringLiteral("700"), state}));
      } else if (key == QStringLiteral("ExecStart")) {
        execStart = value;
      } else if (key == QStringLiteral("WorkingDirectory")) {
        workingDirectory = rooted(value);
      } else if (key == QStringLiteral("DynamicUser")) {
        QCOMPARE(value, QStringLiteral("yes"));
      }
    }
    QCOMPARE(loaded, 2);  // the broker's password and PostgreSQL's
    QVERIFY(run(QStringLiteral("chown"), {owner, credentials}));
    QVERIFY(run(QStringLiteral("chmod"), {QStringLiteral("500"), credentials}));
    QVERIFY(!execStart.isEmpty() && !workingDirectory.isEmpty());
    execStart.replace(QStringLiteral("${CREDENTIALS_DIRECTORY}"), QStringLiteral("/run/credentials/acgate.service"));
    QStringList args = rooted(execStart).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The test's own ports instead of the sample's broker and metrics address.
    const quint16 brokerPort = freeLoopbackPort();
    args << QStringLiteral("--mqtt") << QStringLiteral("127.0.0.1:%1").arg(brokerPort) << QStringLiteral("--metrics")
         << QStringLiteral("127.0.0.1:%1").arg(freeLoopbackPort());

    const auto asService = [&](GatewayRun& gw) {
      gw.setProgram(QStringLiteral("sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("umask 077; cd \"$0\" && exec setpriv --reuid=%1 --regid=%1 --clear-groups "
                                    "--inh-caps=-all --bounding-set=-all \"$@\"")
                         .arg(serviceUid),
                     workingDirectory});
      return gw.start(args);
    };
    {
      GatewayRun gw(top_.filePath(QStringLiteral("run")));
      QVERIFY(asService(gw));
      QVERIFY2(gw.waitForLog("PostgreSQL: "), gw.log().constData());  // its password was read: it tries
      QVERIFY2(gw.waitForLog("metrics on http://"), gw.log().constData());
      QVERIFY2(gw.running(), gw.log().constData());
      QVERIFY2(!gw.log().contains("cannot be read"), gw.log().constData());
      QVERIFY(QFile::exists(at(QStringLiteral("/var/lib/acgate/acmeter.sqlite"))));
      QVERIFY(gw.terminate());
      QCOMPARE(gw.exitCode(), 0);
    }

    // The folder as the old steps made it: the reason is said, and the exit code is that of a
    // bad file.
    QVERIFY(run(QStringLiteral("chmod"), {QStringLiteral("700"), at(QStringLiteral("/etc/acgate"))}));
    GatewayRun gw(top_.filePath(QStringLiteral("run")));
    QVERIFY(asService(gw));
    QVERIFY(gw.waitForExit());
    QCOMPARE(gw.exitCode(), 2);
    QVERIFY2(gw.log().contains("acgate.toml: cannot be read: Permission denied"), gw.log().constData());
  }
};

QTEST_GUILESS_MAIN(GatewayUnitTest)
#include "test_gatewayUnit.moc"
