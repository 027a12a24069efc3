// acgate under load, with a real mosquitto: many meters at one frame a second (CPU, memory,
// latency from a frame's last byte to a subscriber), and the throughput of fast meters next to
// a plain Python script doing the same work and to a minimal libmosquitto publisher (the
// broker's ceiling). Prints figures; asserts nothing.
//
//   bench_gateway [--meters 256] [--seconds 30] [--interval 10] [--fast-meters 4] [--fast-seconds 8] [--rounds 3]
//
// --interval N adds a round of the many meters with a reporting interval of N s and the
// Prometheus endpoint, which is scraped (0: no such round).
//
// The meters are pseudo-terminals fed by this program with frames that acfront-sim made
// (so that the moment of each frame's last byte is known and the feeding costs next to
// nothing), and, for the throughput, also acfront-sim --fast itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "benchFeed.h"
#include "broker.h"
#include "frame.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "mqtt/stateMessage.h"
#include "result_frame.h"
#include "simMeter.h"
#include "sqliteDb.h"

namespace {

// Readings stored and acknowledged so far in a database of acgate's layout.
struct Progress {
  int64_t stored = 0, published = 0;
};

Progress progress(const QString& db) {
  Progress p;
  if (!QFile::exists(db)) return p;
  try {
    sqlite::Database d = openReadOnly(db);
    sqlite::Statement rows = d.prepare("SELECT COUNT(*) FROM readings");
    if (rows.step()) p.stored = rows.int64(0);
    sqlite::Statement open = d.prepare("SELECT COUNT(*) FROM readings WHERE published = 0");
    if (open.step()) p.published = p.stored - open.int64(0);
  } catch (const sqlite::Error&) {
  }
  return p;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) { return QTest::qWaitFor(done, timeoutMs); }

// One GET of http://127.0.0.1:PORT/metrics: ms from the connect to the last byte, and the bytes.
double scrapeMs(quint16 port, std::size_t& bytes) {
  const int64_t start = monoNs();
  bytes = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const char request[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, request, sizeof request - 1);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
  ::close(fd);
  return static_cast<double>(monoNs() - start) / 1e6;
}

// ---- 1. many meters at one frame a second ----

// With `interval` > 0: one state message per meter per interval, and Prometheus's endpoint
// scraped while it runs.
void manyMeters(int meters, int seconds, const std::vector<Frames>& recorded, const QString& dir, int interval) {
  std::printf("\n== %d meters at 1 frame/s, %d s measured%s ==\n", meters, seconds,
              interval > 0 ? qPrintable(QStringLiteral(", a %1 s interval, /metrics served").arg(interval)) : "");
  Broker broker;
  if (!broker.start()) {
    std::printf("broker: %s\n", qPrintable(broker.error()));
    return;
  }
  MqttProbe probe(broker.port());
  probe.waitSubscribed();

  std::vector<std::unique_ptr<FeedPty>> ptys;
  QStringList args{QStringLiteral("--db"), dir + QStringLiteral("/many-%1.sqlite").arg(interval), QStringLiteral("--mqtt"),
                   QStringLiteral("127.0.0.1:%1").arg(broker.port())};
  const quint16 metricsPort = interval > 0 ? freeLoopbackPort() : 0;
  if (interval > 0)
    args << QStringLiteral("--interval") << QString::number(interval) << QStringLiteral("--metrics")
         << QStringLiteral("127.0.0.1:%1").arg(metricsPort);
  std::map<QString, int> byId;
  for (int i = 0; i < meters; ++i) {
    ptys.push_back(std::make_unique<FeedPty>());
    args << QString::fromStdString(ptys.back()->path());
    byId[QFileInfo(QString::fromStdString(ptys.back()->path())).fileName()] = i;
  }
  GatewayRun gw(dir);
  gw.start(args);
  const bool allOpen = waitUntil(
      [&] { return std::all_of(ptys.begin(), ptys.end(), [](const auto& p) { return p->startByte(); }); }, 60000);
  if (!allOpen) {
    std::printf("not every meter was opened\n%s\n", gw.log().constData());
    return;
  }

  // Each meter sends one frame a second, the meters spread evenly over the second.
  const int warmup = 5;
  const int total = warmup + seconds;
  std::vector<std::vector<int64_t>> sentAt(static_cast<std::size_t>(meters), std::vector<int64_t>(total, 0));
  std::atomic<bool> stop{false};
  const int64_t t0 = monoNs() + 200000000;
  std::thread feeder([&] {
    struct Due {
      int64_t at;
      int meter, k;
    };
    std::vector<Due> plan;
    for (int k = 0; k < total; ++k)
      for (int i = 0; i < meters; ++i)
        plan.push_back({t0 + int64_t(k) * 1000000000 + int64_t(i) * 1000000000 / meters, i, k});
    std::sort(plan.begin(), plan.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    for (const Due& d : plan) {
      timespec ts{static_cast<time_t>(d.at / 1000000000), static_cast<long>(d.at % 1000000000)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      const Frames& f = recorded[static_cast<std::size_t>(d.meter) % recorded.size()];
      const std::size_t frames = f.size() / frameSize;
      const uint8_t* frame = f.data() + (static_cast<std::size_t>(d.k) % frames) * frameSize;
      ptys[static_cast<std::size_t>(d.meter)]->write(frame, frameSize, stop);
      sentAt[static_cast<std::size_t>(d.meter)][static_cast<std::size_t>(d.k)] = monoNs();
    }
  });

  waitUntil([&] { return monoNs() > t0 + int64_t(warmup) * 1000000000; }, (warmup + 5) * 1000);
  const ProcessUse before = processUse(gw.pid());
  const int64_t from = monoNs();
  waitUntil([&] { return monoNs() > from + int64_t(seconds) * 1000000000; }, (seconds + 5) * 1000);
  const ProcessUse after = processUse(gw.pid());
  const int64_t to = monoNs();
  const double elapsed = static_cast<double>(to - from) / 1e9;
  // The scrapes come after the CPU figure, so that they are not part of it.
  std::vector<double> scrapes;
  std::size_t scrapeBytes = 0;
  for (int i = 0; interval > 0 && i < 20; ++i) scrapes.push_back(scrapeMs(metricsPort, scrapeBytes));
  feeder.join();
  // The last frames' messages.
  waitUntil([&] { return false; }, 1000);

  std::vector<double> latencyMs;
  std::size_t received = 0;
  std::set<std::pair<int, int>> seen;
  for (const MqttProbe::Message& m : probe.messages()) {
    if (!m.topic.endsWith(QLatin1String("/state"))) continue;
    const QString id = m.topic.section(QLatin1Char('/'), 1, 1);
    const auto it = byId.find(id);
    if (it == byId.end()) continue;
    const int k = static_cast<int>(QJsonDocument::fromJson(m.payload).object().value(QStringLiteral("seq")).toDouble()) - 1;
    if (k < warmup || k >= total || !seen.insert({it->second, k}).second) continue;
    ++received;
    latencyMs.push_back(static_cast<double>(m.receivedNs - sentAt[static_cast<std::size_t>(it->second)][static_cast<std::size_t>(k)]) / 1e6);
  }
  const std::size_t expected = static_cast<std::size_t>(meters) * static_cast<std::size_t>(seconds);
  std::size_t inWindow = 0, statesInWindow = 0;
  for (const MqttProbe::Message& m : probe.messages()) {
    if (m.receivedNs < from || m.receivedNs >= to) continue;
    ++inWindow;
    if (m.topic.endsWith(QLatin1String("/state"))) ++statesInWindow;
  }
  std::printf("broker: %.1f messages/s to the subscriber, %.1f of them state messages\n",
              static_cast<double>(inWindow) / elapsed, static_cast<double>(statesInWindow) / elapsed);
  if (!scrapes.empty()) {
    std::printf("/metrics at %d meters: %zu bytes, scrape p50 %.2f ms, max %.2f ms (20 scrapes)\n", meters, scrapeBytes,
                percentile(scrapes, 0.5), *std::max_element(scrapes.begin(), scrapes.end()));
  }
  std::printf("gateway CPU: %.2f %% of one core (%.3f s in %.1f s)\n",
              100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed, after.cpuSeconds - before.cpuSeconds, elapsed);
  std::printf("gateway memory: %.1f MB resident, peak %.1f MB\n", after.rssKb / 1024.0, after.peakKb / 1024.0);
  if (interval == 0)
    std::printf("latency, frame's last byte to the subscriber: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu of %zu readings)\n",
              percentile(latencyMs, 0.5), percentile(latencyMs, 0.99),
              latencyMs.empty() ? 0.0 : *std::max_element(latencyMs.begin(), latencyMs.end()), received, expected);
  gw.terminate();
  // What the gateway had to say beyond opening its meters.
  for (const QByteArray& line : gw.log().split('\n')) {
    if (!line.isEmpty() && !line.contains("open, start byte sent") && !line.contains(": online") &&
        !line.contains(": offline") && !line.contains("availability"))
      std::printf("  | %s\n", line.constData());
  }
}

// ---- 2. throughput ----

struct Rate {
  double stored = 0, published = 0;
};

// Frames per second stored and acknowledged, over `seconds` after a warm-up.
Rate measure(const QString& db, int seconds) {
  waitUntil([&] { return progress(db).published > 0; }, 20000);
  waitUntil([] { return false; }, 1000);
  const Progress a = progress(db);
  const int64_t t = monoNs();
  waitUntil([] { return false; }, seconds * 1000);
  const Progress b = progress(db);
  const double s = static_cast<double>(monoNs() - t) / 1e9;
  return {static_cast<double>(b.stored - a.stored) / s, static_cast<double>(b.published - a.published) / s};
}

Rate runGateway(const Broker& broker, const QStringList& meters, const QString& dir, const QString& name, int seconds,
                ProcessUse* use = nullptr) {
  const QString db = dir + QLatin1Char('/') + name + QStringLiteral(".sqlite");
  GatewayRun gw(dir);
  gw.start(QStringList{QStringLiteral("--db"), db, QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.port()),
                       QStringLiteral("--no-ha-discovery")} +
           meters);
  const ProcessUse before = processUse(gw.pid());
  const int64_t t = monoNs();
  const Rate r = measure(db, seconds);
  if (use) {
    *use = processUse(gw.pid());
    use->cpuSeconds = (use->cpuSeconds - before.cpuSeconds) / (static_cast<double>(monoNs() - t) / 1e9);
  }
  gw.terminate();
  return r;
}

Rate runPython(const Broker& broker, const QStringList& meters, const QString& dir, const QString& name, int seconds) {
  const QString db = dir + QLatin1Char('/') + name + QStringLiteral(".sqlite");
  QProcess py;
  py.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  py.start(QStringLiteral(AC_PYTHON3), QStringList{QStringLiteral(AC_PYTHON_GATEWAY), QStringLiteral("--db"), db,
                                                   QStringLiteral("--port"), QString::number(broker.port()),
                                                   QStringLiteral("--seconds"), QString::number(seconds + 25)} +
                                           meters);
  const Rate r = measure(db, seconds);
  py.kill();
  py.waitForFinished(10000);
  return r;
}

// The broker's ceiling: one client sending the same messages, QoS 1, nothing else to do.
double ceiling(const Broker& broker, const std::vector<Frames>& recorded, int meters, int seconds) {
  std::vector<std::string> payloads, topics;
  for (int i = 0; i < meters; ++i) topics.push_back("acmeter/" + std::to_string(i) + "/state");
  const Frames& f = recorded.front();
  std::string json;
  for (std::size_t k = 0; k + frameSize <= f.size() && payloads.size() < 1000; k += frameSize) {
    meterData d;
    decodeFrame(std::span<const uint8_t, frameSize>(f.data() + k, frameSize), d);
    stateJson(makeReading(100000 + k, utcTime(1798106400123), d, {12.345678901234, 0, 5.4321098765, 0}), json);
    payloads.push_back(json);
  }
  mosquitto_lib_init();
  struct Count {
    std::atomic<int64_t> acked{0};
  } count;
  mosquitto* m = mosquitto_new("ceiling", true, &count);
  mosquitto_max_inflight_messages_set(m, 256 + 16);
  mosquitto_publish_callback_set(m, [](mosquitto*, void* c, int) { ++static_cast<Count*>(c)->acked; });
  if (mosquitto_connect(m, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS) return 0;
  int64_t sent = 0, from = 0, fromAcked = 0;
  const int64_t start = monoNs();
  const int64_t warm = start + 1000000000, end = warm + int64_t(seconds) * 1000000000;
  for (;;) {
    const int64_t now = monoNs();
    if (from == 0 && now >= warm) {
      from = now;
      fromAcked = count.acked;
    }
    if (now >= end) break;
    while (sent - count.acked < 256) {
      const std::string& p = payloads[static_cast<std::size_t>(sent) % payloads.size()];
      mosquitto_publish(m, nullptr, topics[static_cast<std::size_t>(sent) % topics.size()].c_str(),
                        static_cast<int>(p.size()), p.data(), 1, false);
      ++sent;
    }
    pollfd pfd{mosquitto_socket(m), static_cast<short>(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0};
    ::poll(&pfd, 1, 100);
    if (pfd.revents & (POLLIN | POLLERR | POLLHUP)) mosquitto_loop_read(m, 1);
    if (mosquitto_want_write(m)) mosquitto_loop_write(m, 1);
    mosquitto_loop_misc(m);
  }
  const double rate = static_cast<double>(count.acked - fromAcked) / (static_cast<double>(monoNs() - from) / 1e9);
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return rate;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void throughput(int meters, int seconds, int rounds, const std::vector<Frames>& recorded, const QString& dir) {
  std::printf("\n== throughput: %d fast meters, %d s measured each, %d rounds in turn ==\n", meters, seconds, rounds);
  Broker broker;
  if (!broker.start()) {
    std::printf("broker: %s\n", qPrintable(broker.error()));
    return;
  }
  // The machine is shared: the three are measured in turn, round after round, and compared
  // by their medians.
  std::vector<double> gwStored, gwAcked, pyAcked, top, cpu;
  for (int r = 0; r < rounds; ++r) {
    ProcessUse use;
    Rate gw, py;
    {
      FastFeed feed(meters, recorded);
      gw = runGateway(broker, feed.paths(), dir, QStringLiteral("fast-acgate-%1").arg(r), seconds, &use);
    }
    {
      FastFeed feed(meters, recorded);
      py = runPython(broker, feed.paths(), dir, QStringLiteral("fast-python-%1").arg(r), seconds);
    }
    const double c = ceiling(broker, recorded, meters, seconds);
    std::printf("round %d: acgate %.0f stored, %.0f acknowledged (%.0f %% of a core); Python %.0f acknowledged; "
                "ceiling %.0f\n",
                r + 1, gw.stored, gw.published, 100.0 * use.cpuSeconds, py.published, c);
    gwStored.push_back(gw.stored);
    gwAcked.push_back(gw.published);
    pyAcked.push_back(py.published);
    top.push_back(c);
    cpu.push_back(use.cpuSeconds);
  }
  const double g = median(gwAcked), p = median(pyAcked), c = median(top);
  std::printf("acgate:            %8.0f frames/s stored, %8.0f frames/s acknowledged by the broker (median; %.0f %% of a core)\n",
              median(gwStored), g, 100.0 * median(cpu));
  std::printf("Python script:     %8.0f frames/s acknowledged (median)\n", p);
  std::printf("broker's ceiling:  %8.0f messages/s acknowledged (median; one libmosquitto publisher, the same messages)\n", c);
  std::printf("acgate / Python: %.1fx (goal 3x);  acgate / ceiling: %.0f %% (goal 80 %%)\n", p > 0 ? g / p : 0.0,
              c > 0 ? 100.0 * g / c : 0.0);

  // The same with acfront-sim --fast itself as the meters: the simulators set the pace.
  const QString runtime = dir + QStringLiteral("/run");
  QDir().mkpath(runtime);
  auto startSims = [&](std::vector<std::unique_ptr<SimMeter>>& sims, QStringList& devices, QStringList& names) {
    for (int i = 0; i < meters; ++i) {
      sims.push_back(std::make_unique<SimMeter>(runtime, QStringLiteral("fast%1").arg(i)));
      sims.back()->start({QStringLiteral("--fast")});
      devices << sims.back()->link();
      names << QStringLiteral("sim:fast%1").arg(i);
    }
  };
  Rate gwSim, pySim;
  {
    std::vector<std::unique_ptr<SimMeter>> sims;
    QStringList devices, names;
    startSims(sims, devices, names);
    gwSim = runGateway(broker, names, runtime, QStringLiteral("sim-acgate"), seconds);
  }
  {
    std::vector<std::unique_ptr<SimMeter>> sims;
    QStringList devices, names;
    startSims(sims, devices, names);
    pySim = runPython(broker, devices, dir, QStringLiteral("sim-python"), seconds);
  }
  std::printf("with %d acfront-sim --fast meters: acgate %.0f frames/s acknowledged, Python script %.0f frames/s\n", meters,
              gwSim.published, pySim.published);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int meters = 256, seconds = 30, fastMeters = 4, fastSeconds = 8, rounds = 3, interval = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--meters") meters = v;
    else if (a == "--seconds") seconds = v;
    else if (a == "--fast-meters") fastMeters = v;
    else if (a == "--fast-seconds") fastSeconds = v;
    else if (a == "--rounds") rounds = v;
    else if (a == "--interval") interval = v;
  }
  QTemporaryDir dir;
  std::vector<Frames> recorded;
  const QStringList loads[] = {
      {QStringLiteral("--irms"), QStringLiteral("5"), QStringLiteral("--phase"), QStringLiteral("25.842")},
      {QStringLiteral("--irms"), QStringLiteral("1"), QStringLiteral("--phase"), QStringLiteral("0")},
      {QStringLiteral("--irms"), QStringLiteral("10"), QStringLiteral("--phase"), QStringLiteral("-30")},
      {QStringLiteral("--irms"), QStringLiteral("2.5"), QStringLiteral("--freq"), QStringLiteral("49.9")},
  };
  for (const QStringList& l : loads) recorded.push_back(recordFrames(l, 2000));
  std::printf("frames recorded from acfront-sim: %zu loads x %zu frames\n", recorded.size(),
              recorded.front().size() / frameSize);
  if (meters > 0) manyMeters(meters, seconds, recorded, dir.path(), 0);
  if (meters > 0 && interval > 0) manyMeters(meters, seconds, recorded, dir.path(), interval);
  if (fastMeters > 0) throughput(fastMeters, fastSeconds, std::max(1, rounds), recorded, dir.path());
  return 0;
}
