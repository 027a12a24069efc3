// acgate's login to the broker and TLS: the password comes from a file and goes nowhere
// else; a refused login is said clearly and tried again; TLS is verified against a CA made
// here with openssl.
#include <QFile>
#include <QtTest>
#include <memory>

#include "broker.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "simMeter.h"

namespace {

constexpr int waitMs = 60000;
const QString user = QStringLiteral("meters");
const QByteArray password = "Wz7-qu1et-h0rse";

}  // namespace

class GatewayLoginTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  std::unique_ptr<SimMeter> sim_;
  QString runtime() const { return dir_->runtime(); }
  QString db() const { return dir_->db(); }
  // Readable by its owner only, as a secret must be.
  QString passwordFile(const QByteArray& text, QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner) const {
    const QString path = dir_->path(QStringLiteral("mqtt-password"));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(text);
    f.close();
    f.setPermissions(mode);
    return path;
  }
  static int count(const QByteArray& text, const QByteArray& what) {
    int n = 0;
    for (int at = text.indexOf(what); at >= 0; at = text.indexOf(what, at + 1)) ++n;
    return n;
  }

 private slots:
  void init() {
    QVERIFY(dir_.renew());
    sim_ = std::make_unique<SimMeter>(runtime(), QStringLiteral("m1"));
    QVERIFY2(sim_->start({}), qPrintable(sim_->error()));
  }
  void cleanup() {
    sim_.reset();
    dir_.remove();
  }

  void theRightPasswordConnectsAndIsSeenNowhere() {
    Broker::Config config;
    config.user = user;
    config.password = QString::fromLatin1(password);
    Broker broker(config);
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe::Options login;
    login.user = user;
    login.password = QString::fromLatin1(password);
    MqttProbe probe(broker.port(), login);
    QVERIFY(probe.waitSubscribed());

    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db(), QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                      QStringLiteral("--mqtt-user"), user, QStringLiteral("--mqtt-password-file"), passwordFile(password + '\n'),
                      QStringLiteral("sim:m1")}));
    QVERIFY2(QTest::qWaitFor([&] { return probe.states(QStringLiteral("acmeter"), QStringLiteral("m1")).size() >= 2; }, waitMs),
             gw.log().constData());

    // What ps shows is the command line: the file's name, not what it holds.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(gw.pid()));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    const QByteArray args = cmdline.readAll();
    QVERIFY(args.contains("--mqtt-password-file"));
    QVERIFY(!args.contains(password));
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QVERIFY(!gw.log().contains(password));
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
      QFile f(db() + suffix);
      if (!f.open(QIODevice::ReadOnly)) continue;
      QVERIFY2(!f.readAll().contains(password), qPrintable(f.fileName()));
    }
  }

  void aWrongPasswordIsSaidAndTriedAgain() {
    Broker::Config config;
    config.user = user;
    config.password = QString::fromLatin1(password);
    Broker broker(config);
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db(), QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                      QStringLiteral("--mqtt-user"), user, QStringLiteral("--mqtt-password-file"),
                      passwordFile("not-the-password\n"), QStringLiteral("sim:m1")}));
    QVERIFY2(gw.waitForLog("refused the login of user meters"), gw.log().constData());
    QVERIFY(gw.log().contains("trying again"));
    // Tried again, and the readings are kept meanwhile.
    QVERIFY2(QTest::qWaitFor([&] { return count(broker.log(), "not authorised") >= 2; }, waitMs), broker.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return storedReadings(db(), QStringLiteral("m1")).size() >= 2; }, waitMs));
    QVERIFY(gw.running());
    QVERIFY(!gw.log().contains("not-the-password"));
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gw.exitCode(), 0);
  }

  void aSecretFileThatCannotBeUsedStopsAtOnce_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("file");  // "": none there
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("said");  // after "acgate: OPTION: "
    const int owner = QFile::ReadOwner | QFile::WriteOwner;
    const int everyone = owner | QFile::ReadGroup | QFile::ReadOther;
    const QString pw = QStringLiteral("--mqtt-password-file");
    const QString ca = QStringLiteral("--mqtt-cafile");
    QTest::newRow("password file missing") << pw << QString() << QByteArray() << owner
                                           << "cannot read FILE: No such file or directory";
    QTest::newRow("password file empty") << pw << "mqtt-password" << QByteArray() << owner
                                         << "FILE is empty (its first line is the password)";
    QTest::newRow("password file, first line empty") << pw << "mqtt-password" << QByteArray("\nsecond") << owner
                                                     << "FILE is empty (its first line is the password)";
    QTest::newRow("password file readable by everyone")
        << pw << "mqtt-password" << password + '\n' << everyone
        << "FILE can be read or changed by other users (mode 0644); let only its owner read it (chmod 600)";
    QTest::newRow("password file a folder") << pw << "." << QByteArray() << owner << "FILE is not a file";
    QTest::newRow("CA file missing") << ca << QString() << QByteArray() << everyone
                                     << "cannot read FILE: No such file or directory";
    QTest::newRow("CA file not PEM") << ca << "ca.pem" << QByteArray("not a certificate\n") << everyone
                                     << "FILE holds no PEM certificate (no certificate or crl found)";
  }
  void aSecretFileThatCannotBeUsedStopsAtOnce() {
    QFETCH(QString, option);
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(int, mode);
    QFETCH(QString, said);
    QString path = dir_->path(file.isEmpty() ? QStringLiteral("nothing-here") : file);
    if (!file.isEmpty() && file != QLatin1String(".")) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(text);
      f.close();
      QVERIFY(f.setPermissions(QFile::Permissions(mode)));
    }
    QStringList args{QStringLiteral("--db"), db(), QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:1"), option, path};
    if (option.contains(QLatin1String("password"))) args << QStringLiteral("--mqtt-user") << user;
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args << QStringLiteral("sim:m1")));
    QVERIFY(gw.waitForExit());
    QCOMPARE(gw.exitCode(), 2);
    const QByteArray expected = "acgate: " + option.toUtf8() + ": " + said.replace("FILE", path).toUtf8() + '\n';
    QVERIFY2(gw.log().contains(expected), gw.log().constData());
    QVERIFY(!gw.log().contains(password));
    QVERIFY(!QFile::exists(db()));
  }

  void tlsIsVerifiedAgainstTheCa_data() {
    QTest::addColumn<bool>("rightCa");
    QTest::addColumn<QString>("certificateFor");
    QTest::addColumn<QByteArray>("said");
    const QString loopback = QStringLiteral("IP:127.0.0.1,DNS:localhost");
    QTest::newRow("the CA that signed the broker") << true << loopback << QByteArray();
    QTest::newRow("another CA") << false << loopback
                                << QByteArray("failed: certificate verify failed (self-signed certificate in certificate "
                                              "chain; checked against ");
    QTest::newRow("a certificate for another host")
        << true << QStringLiteral("DNS:broker.example")
        << QByteArray("failed: certificate verify failed (IP address mismatch: the broker's certificate is not made "
                      "out to 127.0.0.1; checked against ");
  }
  void tlsIsVerifiedAgainstTheCa() {
    QFETCH(bool, rightCa);
    QFETCH(QString, certificateFor);
    QFETCH(QByteArray, said);
    Broker::Config config;
    config.tls = true;
    config.certificateFor = certificateFor;
    Broker broker(config);
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db(), QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.tlsPort()),
                      QStringLiteral("--mqtt-cafile"), rightCa ? broker.caFile() : broker.otherCaFile(),
                      QStringLiteral("sim:m1")}));
    if (said.isEmpty()) {
      QVERIFY2(QTest::qWaitFor([&] { return probe.states(QStringLiteral("acmeter"), QStringLiteral("m1")).size() >= 2; }, waitMs),
               gw.log().constData());
      QVERIFY(broker.log().contains("New client connected"));
    } else {
      QVERIFY2(gw.waitForLog(said), gw.log().constData());
      const QString ca = rightCa ? broker.caFile() : broker.otherCaFile();
      QVERIFY2(gw.log().contains(said + QFile::encodeName(ca) + "); trying again\n"), gw.log().constData());
      QVERIFY(gw.log().contains("trying again"));
      QVERIFY(probe.states(QStringLiteral("acmeter"), QStringLiteral("m1")).isEmpty());
      QVERIFY(gw.running());
    }
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(GatewayLoginTest)
#include "test_gatewayLogin.moc"
