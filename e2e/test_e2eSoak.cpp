// acfront-sim --fast into a logging acdesk: every frame that went out on the line is a row
// of the workbook, in order, none lost or repeated, and the memory of acdesk stays bounded.
// AC_SOAK_FRAMES sets the length (default 3,600 frames, an hour of the meter; a day is
// 86,400). Figures go to the test log.
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <thread>

#include "deskSession.h"
#include "frame.h"
#include "simMeter.h"
#include "workbook.h"
#include "workbookRows.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine (256 MB by default): RSS then measures
// the sanitizer, not acdesk.
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// Noise makes neighbouring frames differ, so that a lost or repeated one shows in the rows.
const QStringList kLoad = {"--vrms", "230", "--irms", "5", "--phase", "25.842", "--noise", "3", "--fast"};

uint64_t soakFrames() {
  bool ok = false;
  const uint64_t n = qEnvironmentVariable("AC_SOAK_FRAMES").toULongLong(&ok);
  return ok && n > 0 ? n : 3600;
}

// A workbook whose writer stalls now and then, as a busy or swapped-out acdesk does, while
// the meter keeps sending.
class StallingLog final : public MeasurementLog {
 public:
  StallingLog(uint64_t every, std::chrono::milliseconds stall) : every_(every), stall_(stall) {}
  void excel_Init() override { book_.excel_Init(); }
  SaveOutcome Excel_MeterDataHandle(const meterData& reading) override {
    if (++rows_ % every_ == 0) std::this_thread::sleep_for(stall_);
    return book_.Excel_MeterDataHandle(reading);
  }
  SaveOutcome save() override { return book_.save(); }

 private:
  Workbook book_;
  uint64_t every_;
  std::chrono::milliseconds stall_;
  uint64_t rows_ = 0;
};

struct Figures {
  qint64 wallMs = 0;
  uint64_t sent = 0;
  uint64_t rows = 0;
  long startRssKiB = 0;
  long peakRssKiB = 0;  // sampled during the run
  long hwmKiB = 0;      // VmHWM at the end
};

}  // namespace

class SoakTest : public QObject {
  Q_OBJECT

  // Runs `frames` frames from the simulator into the session's logging window and checks
  // them against the workbook. Memory is sampled while it runs.
  void soak(DeskSession& desk, uint64_t frames, Figures& fig) {
    desk.keepShown = false;  // a day of readings would weigh on the memory measured
    const QString txLog = desk.workDir() + QStringLiteral("/sent.bin");
    SimMeter sim(desk.runtimeDir(), QStringLiteral("soak"));
    QVERIFY2(sim.start(kLoad + QStringList{"--frames", QString::number(frames), "--tx-log", txLog}),
             qPrintable(sim.error()));
    QVERIFY(desk.choose(sim.listed()));
    desk.clickLogging();  // before Connect, so that the first frame is a row too

    fig.startRssKiB = memoryNow().rssKiB;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { fig.peakRssKiB = std::max(fig.peakRssKiB, memoryNow().rssKiB); });
    sampler.start(200);
    QElapsedTimer wall;
    wall.start();
    desk.clickConnect();
    QTRY_COMPARE(desk.status(), QStringLiteral("Port soak open success!"));
    // A guard against a hung run, not a speed goal: a minute plus 10 ms a frame.
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount >= frames, int(60000 + 10 * frames));
    fig.wallMs = wall.elapsed();
    sampler.stop();
    fig.hwmKiB = memoryNow().hwmKiB;

    desk.clickDisconnect();
    QTRY_COMPARE(desk.status(), QStringLiteral("Connection terminated and data saved!"));
    // The meter ends once the port is closed, having sent exactly what was asked.
    QVERIFY(sim.waitForExit(30000));
    QCOMPARE(sim.exitCode(), 0);
    // The meter waited for the lagging reader rather than drop anything (its frames and its
    // reply to acdesk's read of the constants).
    const SentFrames sent = readTxLog(txLog);
    QVERIFY2(sent.ok, qPrintable(sent.error));
    const QByteArray said = sim.diagnostics();
    QVERIFY2(said.contains(QByteArray::number(quint64((frames + sent.replies) * frameSize)) +
                           " bytes went out on the line, 0 were lost"),
             said.constData());
    QCOMPARE(desk.shownCount, frames);
    QVERIFY(desk.countersInStep);

    fig.sent = sent.frames.size();
    QCOMPARE(fig.sent, frames);
    uint64_t repeats = 0;
    for (std::size_t i = 1; i < sent.frames.size(); ++i) repeats += sent.frames[i] == sent.frames[i - 1];
    QVERIFY2(repeats * 100 <= frames, qPrintable(QStringLiteral("%1 repeated neighbours").arg(repeats)));

    QTRY_COMPARE_WITH_TIMEOUT(desk.workbooks().size(), 1, 60000);
    const WorkbookRows book = readWorkbook(desk.workDir() + QLatin1Char('/') + desk.workbooks().front());
    QVERIFY2(book.ok, qPrintable(book.error));
    fig.rows = book.rows.size();
    QCOMPARE(rowsMismatch(book.rows, sent.frames), QString());
  }

  static void report(const char* what, const Figures& f) {
    qInfo("%s: %llu frames sent, %llu rows, %.1f s wall (%.0f frames/s); RSS %ld KiB at Connect, "
          "peak %ld KiB during the run; VmHWM %ld KiB",
          what, static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.rows), f.wallMs / 1000.0,
          f.wallMs > 0 ? f.sent * 1000.0 / f.wallMs : 0.0, f.startRssKiB, f.peakRssKiB, f.hwmKiB);
  }

 private slots:
  void every_frame_sent_is_a_row_in_order() {
    const uint64_t frames = soakFrames();
    DeskSession desk;
    Figures fig;
    soak(desk, frames, fig);
    if (QTest::currentTestFailed()) return;
    report("soak", fig);
    // Bounded: beyond the rows the workbook must hold (56 bytes each, in 4096-row chunks)
    // the run adds no more than a fixed allowance, whatever its length.
    const long rowsKiB = static_cast<long>(frames * 56 / 1024) + 256;
    if (!kMemoryMeasured) return;
    QVERIFY2(fig.peakRssKiB - fig.startRssKiB <= rowsKiB + 64 * 1024,
             qPrintable(QStringLiteral("RSS grew by %1 KiB").arg(fig.peakRssKiB - fig.startRssKiB)));
  }

  void a_lagging_window_loses_nothing() {
    // Stalls of 1 s every 1000 rows: the meter fills the line buffer and waits.
    DeskSession desk(std::make_unique<StallingLog>(1000, std::chrono::milliseconds(1000)));
    Figures fig;
    soak(desk, 4000, fig);
    if (QTest::currentTestFailed()) return;
    report("lagging", fig);
  }
};

QTEST_MAIN(SoakTest)
#include "test_e2eSoak.moc"
