// acgate under a service manager: what it tells systemd's notification socket (ready, the
// watchdog, a reload, the stop), and the exit code that says a restart would not help.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QtTest>
#include <cstring>

#include "gatewayRun.h"

namespace {

constexpr int waitMs = 30000;

// A notification socket as systemd opens it: datagrams, one message each.
class NotifySocket {
 public:
  explicit NotifySocket(const QString& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(a.sun_path, p.constData(), std::min<std::size_t>(p.size(), sizeof a.sun_path - 1));
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Every message so far, in order.
  QStringList messages() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_ << QString::fromUtf8(buf, static_cast<int>(n));
    }
    return got_;
  }
  int count(const QString& line) {
    int n = 0;
    for (const QString& m : messages()) n += m.split(QLatin1Char('\n')).contains(line) ? 1 : 0;
    return n;
  }

 private:
  QString path_;
  int fd_ = -1;
  bool bound_ = false;
  QStringList got_;
};

bool writeFile(const QString& path, const QByteArray& text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

}  // namespace

class GatewayServiceTest : public QObject {
  Q_OBJECT

 private slots:
  void readyWatchdogReloadAndStopAreToldToSystemd() {
    TestFolder dir;
    QVERIFY(dir.valid());
    NotifySocket notify(dir.path(QStringLiteral("notify")));
    QVERIFY(notify.bound());
    const QString config = dir.path(QStringLiteral("acgate.toml"));
    QVERIFY(writeFile(config, "all_sim = true\n"));
    GatewayRun gw(dir.runtime());
    gw.setEnv(QStringLiteral("NOTIFY_SOCKET"), dir.path(QStringLiteral("notify")));
    gw.setEnv(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
    QVERIFY(gw.start({QStringLiteral("--config"), config, QStringLiteral("--db"), dir.db()}));
    QVERIFY2(QTest::qWaitFor([&] { return notify.count(QStringLiteral("READY=1")) == 1; }, waitMs), gw.log().constData());
    QVERIFY(notify.messages().first().startsWith(QStringLiteral("READY=1\nSTATUS=running")));
    // The loop keeps telling the watchdog that it runs.
    QVERIFY(QTest::qWaitFor([&] { return notify.count(QStringLiteral("WATCHDOG=1")) >= 3; }, waitMs));

    QCOMPARE(::kill(static_cast<pid_t>(gw.pid()), SIGHUP), 0);
    QVERIFY2(QTest::qWaitFor([&] { return notify.count(QStringLiteral("READY=1")) == 2; }, waitMs), gw.log().constData());
    QCOMPARE(notify.count(QStringLiteral("RELOADING=1")), 1);
    QVERIFY(gw.waitForLog("reload: 0 meters added, 0 removed, 0 changed"));

    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QCOMPARE(notify.count(QStringLiteral("STOPPING=1")), 1);
    QVERIFY(notify.messages().last().startsWith(QStringLiteral("STOPPING=1")));
  }

  // The unit's RestartPreventExitStatus=2: a bad file is not mended by a restart.
  void aBadFileAtStartEndsWithStatusTwoAndNeverReady() {
    TestFolder dir;
    QVERIFY(dir.valid());
    NotifySocket notify(dir.path(QStringLiteral("notify")));
    const QString config = dir.path(QStringLiteral("acgate.toml"));
    QVERIFY(writeFile(config, "all_sim = true\ninterval = \"ten\"\n"));
    GatewayRun gw(dir.runtime());
    gw.setEnv(QStringLiteral("NOTIFY_SOCKET"), dir.path(QStringLiteral("notify")));
    QVERIFY(gw.start({QStringLiteral("--config"), config, QStringLiteral("--db"), dir.db()}));
    QVERIFY(gw.waitForExit(waitMs));
    QCOMPARE(gw.exitCode(), 2);
    QVERIFY2(gw.log().contains((config + QStringLiteral(":2: interval: must be a whole number")).toUtf8()), gw.log().constData());
    QCOMPARE(notify.count(QStringLiteral("READY=1")), 0);
  }
};

QTEST_GUILESS_MAIN(GatewayServiceTest)
#include "test_gatewayService.moc"
