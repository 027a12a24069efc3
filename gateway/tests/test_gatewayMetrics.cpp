// /metrics beside clients that would hold it up: connections that send nothing, and ones that
// send a byte a second, kept up (each one dropped is opened again) while a real prometheus
// scrapes every second; its `up` must stay 1 and every such connection be dropped. Prints the
// latency of a scrape with 0, 1, 10 and 500 idle connections open.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <vector>

#include "broker.h"
#include "gatewayRun.h"
#include "metricsScrape.h"
#include "prometheusServer.h"
#include "simMeter.h"

namespace {

constexpr int waitMs = 60000;

// Connections that hold the server up if it lets them: `idle` send nothing, `slow` send the
// start of a request a byte a second. One the server closes is counted and opened again
// while `keepUp`.
class Crowd {
 public:
  Crowd(quint16 port, int idle, int slow) : port_(port) {
    for (int i = 0; i < idle + slow; ++i) open({-1, i >= idle, 0, 0});
  }
  ~Crowd() {
    for (const Conn& c : conns_) ::close(c.fd);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Reads what the server did, sends the slow ones' bytes that are due; call often.
  void service(bool keepUp) {
    const qint64 now = clock_.isValid() ? clock_.elapsed() : (clock_.start(), 0);
    std::vector<pollfd> fds;
    for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 0);
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      bool gone = c.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!gone && c.slow && now >= c.nextByteMs) {
        static const char request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        gone = ::send(c.fd, request + c.sent % (sizeof request - 1), 1, MSG_NOSIGNAL) != 1;
        ++c.sent;
        c.nextByteMs = now + 1000;
      }
      if (!gone) continue;
      char buf[256];
      if (c.fd >= 0 && ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++answered_;
      if (c.fd >= 0) {
        ++dropped_;
        longestMs_ = std::max(longestMs_, now - c.openedMs);
        ::close(c.fd);
      }
      c.fd = -1;
      if (keepUp) {
        c.fd = connectLoopback(port_);
        c.openedMs = now;
        c.sent = 0;
        c.nextByteMs = now;
      }
    }
  }
  int open() const {
    return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd >= 0; }));
  }
  int dropped() const { return dropped_; }
  int answered() const { return answered_; }  // should stay 0: none sent a whole request
  qint64 longestMs() const { return longestMs_; }

 private:
  struct Conn {
    int fd = -1;
    bool slow = false;
    qint64 openedMs = 0, nextByteMs = 0;
    int sent = 0;
  };
  void open(Conn c) {
    c.fd = connectLoopback(port_);
    conns_.push_back(c);
  }
  quint16 port_;
  std::vector<Conn> conns_;
  QElapsedTimer clock_;
  int dropped_ = 0, answered_ = 0;
  qint64 longestMs_ = 0;
};

}  // namespace

class GatewayMetricsTest : public QObject {
  Q_OBJECT

 private slots:
  void idleAndSlowClientsHoldNobodyUp() {
    TestFolder dir;
    QVERIFY(dir.valid());
    SimMeter sim(dir.runtime(), QStringLiteral("bench"));
    QVERIFY2(sim.start({QStringLiteral("--irms"), QStringLiteral("5"), QStringLiteral("--phase"),
                        QStringLiteral("25.842")}),
             qPrintable(sim.error()));
    const quint16 port = freeLoopbackPort();
    GatewayRun gw(dir.runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), dir.db(), QStringLiteral("--metrics"),
                      QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("sim:bench")}));
    QByteArray text;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   text = scrapeMetrics(port);
                   return metricValue(text, QStringLiteral("acmeter_last_seq{meter=\"bench\"}")) >= 2;
                 },
                 waitMs),
             gw.log().constData());

    // The names in base units beside those of before, and none of the HTTP library's own.
    const double kwh = metricValue(text, QStringLiteral("acmeter_energy_import_kwh_total{meter=\"bench\"}"));
    const double joules = metricValue(text, QStringLiteral("acmeter_energy_import_joules_total{meter=\"bench\"}"));
    QVERIFY(kwh > 0);
    QVERIFY2(std::fabs(joules - kwh * 3.6e6) <= 1e-6 * joules, qPrintable(QString::number(joules)));
    QCOMPARE(metricValue(text, QStringLiteral("acmeter_power_factor_ratio{meter=\"bench\"}")),
             metricValue(text, QStringLiteral("acmeter_power_factor{meter=\"bench\"}")));
    QVERIFY(text.contains("acmeter_reactive_energy_leading_var_seconds_total{meter=\"bench\"}"));
    QVERIFY(!text.contains("exposer_"));
    int status404 = 0;
    {
      const int fd = connectLoopback(port);
      const QByteArray req = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
      ::send(fd, req.constData(), static_cast<size_t>(req.size()), MSG_NOSIGNAL);
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      status404 = n > 12 && QByteArray(buf, static_cast<int>(n)).startsWith("HTTP/1.1 404") ? 404 : 0;
      ::close(fd);
    }
    QCOMPARE(status404, 404);

    // The figures: a scrape with 0, 1, 10 and 500 connections open that send nothing.
    for (const int idle : {0, 1, 10, 500}) {
      Crowd crowd(port, idle, 0);
      QCOMPARE(crowd.open(), idle);
      std::vector<double> ms;
      for (int i = 0; i < 9; ++i) {
        double took = 0;
        QVERIFY(!scrapeMetrics(port, &took).isEmpty());
        ms.push_back(took);
      }
      std::sort(ms.begin(), ms.end());
      qInfo("a scrape with %d idle connections open: median %.2f ms, max %.2f ms (9 scrapes)", idle, ms[4], ms.back());
    }

    PrometheusServer prometheus(QStringLiteral("127.0.0.1:%1").arg(port));
    QVERIFY2(prometheus.start(), qPrintable(prometheus.error()));
    QVERIFY2(QTest::qWaitFor([&] { return prometheus.value(QStringLiteral("up")) == 1; }, waitMs),
             qPrintable(prometheus.error()));

    // 500 connections that send nothing and 50 that send a byte a second, each opened again
    // as soon as the server drops it, for 20 s of prometheus's scrapes.
    QElapsedTimer window;
    window.start();
    Crowd crowd(port, 500, 50);
    QVERIFY(crowd.open() >= 500);
    const double scrapesBefore = metricValue(scrapeMetrics(port), QStringLiteral("acmeter_metrics_scrapes_total"));
    std::vector<double> during;
    qint64 nextScrapeMs = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
          crowd.service(true);
          if (window.elapsed() >= nextScrapeMs) {
            double took = 0;
            if (!scrapeMetrics(port, &took).isEmpty()) during.push_back(took);
            nextScrapeMs = window.elapsed() + 1000;
          }
          return window.elapsed() >= 20000;
        },
        waitMs));
    std::sort(during.begin(), during.end());
    QVERIFY(during.size() >= 10);
    qInfo("a scrape while 500 idle and 50 slow connections are kept up: median %.2f ms, max %.2f ms (%zu scrapes)",
          during[during.size() / 2], during.back(), during.size());
    // Then none opened again: every one left must be dropped.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   crowd.service(false);
                   return crowd.open() == 0;
                 },
                 waitMs),
             qPrintable(QStringLiteral("%1 connections still open").arg(crowd.open())));
    const int seconds = static_cast<int>(window.elapsed() / 1000) + 1;
    qInfo("%d connections dropped by acgate in %d s, the longest held %lld ms; none answered: %d", crowd.dropped(),
          seconds, static_cast<long long>(crowd.longestMs()), crowd.answered());
    QCOMPARE(crowd.answered(), 0);
    QVERIFY(crowd.dropped() >= 550);
    QVERIFY(crowd.longestMs() < 30000);

    // prometheus scraped all along, and every scrape succeeded.
    const QString range = QStringLiteral("[%1s]").arg(seconds);
    const double scrapes = prometheus.value(QStringLiteral("count_over_time(up") + range + QLatin1Char(')'));
    const double lowest = prometheus.value(QStringLiteral("min_over_time(up") + range + QLatin1Char(')'));
    qInfo("prometheus: %g scrapes in the last %d s, lowest up %g", scrapes, seconds, lowest);
    QVERIFY2(scrapes >= seconds / 2, qPrintable(prometheus.error()));
    QCOMPARE(lowest, 1.0);
    const QByteArray after = scrapeMetrics(port);
    QVERIFY(metricValue(after, QStringLiteral("acmeter_metrics_scrapes_total")) - scrapesBefore >= seconds / 2);
    QVERIFY(metricValue(after, QStringLiteral("acmeter_metrics_dropped_connections_total{reason=\"timeout\"}")) > 0);
    QVERIFY(metricValue(after, QStringLiteral("acmeter_metrics_dropped_connections_total{reason=\"limit\"}")) > 0);
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(GatewayMetricsTest)
#include "test_gatewayMetrics.moc"
