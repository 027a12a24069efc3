// The acquisition worker against real pseudo-terminals, with its thread running.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <random>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "comPort.h"
#include "frameBytes.h"
#include "ptyPair.h"
#include "sim_ports.h"
#include "threadMcu.h"
#include "user_config.h"

namespace {

// Records what the worker asks of the workbook.
class FakeLog : public MeasurementLog {
 public:
  void excel_Init() override { add("init"); }
  SaveOutcome Excel_MeterDataHandle(const meterData& r) override {
    add("row");
    std::lock_guard lk(m_);
    rows_.push_back(r);
    ++unsaved_;
    return {};
  }
  // A file for the rows logged since the last save, unless saves are made to fail.
  SaveOutcome save() override {
    add("save");
    std::lock_guard lk(m_);
    if (!failure_.empty()) {
      SaveOutcome o;
      o.attempted = true;
      o.ok = false;
      o.error = failure_;
      return o;
    }
    SaveOutcome o;
    if (unsaved_ > 0) {
      o.attempted = true;
      o.files.push_back({"/logs/fake.xlsx", unsaved_});
    }
    unsaved_ = 0;
    return o;
  }
  SaveOutcome recover() override {
    add("recover");
    return {};
  }
  QStringList events() const {
    std::lock_guard lk(m_);
    return events_;
  }
  void failSaves(const std::string& why) {
    std::lock_guard lk(m_);
    failure_ = why;
  }
  std::vector<meterData> rows() const {
    std::lock_guard lk(m_);
    return rows_;
  }

 private:
  void add(const char* e) {
    std::lock_guard lk(m_);
    events_ << QString::fromLatin1(e);
  }
  mutable std::mutex m_;
  QStringList events_;
  std::vector<meterData> rows_;
  std::size_t unsaved_ = 0;
  std::string failure_;
};

const QString saved = QStringLiteral("Connection terminated and data saved!");
const QString terminated = QStringLiteral("Connection terminated!");  // nothing was saved
const QString noData = QStringLiteral("Can't receive data from MSP!");

// The bytes without the reads of the meter's constants that an earlier connection sent at its
// first frame and that were not read then.
QByteArray afterReads(QByteArray bytes) {
  uint8_t read[calibration_line::kMaxCommandSize];
  const QByteArray command(reinterpret_cast<const char*>(read), calibration_line::encodeCommand(calibration_line::kRead, nullptr, read));
  while (bytes.startsWith(command)) bytes.remove(0, command.size());
  return bytes;
}

QByteArray wire(const RawFrame& f) {
  const auto b = f.bytes();
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

RawFrame withVrms(double volts) {
  RawFrame f = exampleFrame();
  f.VRMS = static_cast<uint32_t>(volts * 16384);
  return f;
}

}  // namespace

// Receives the worker's signals in this thread, through queued connections as the window does.
class Recorder : public QObject {
  Q_OBJECT
 public:
  QStringList ports, logs;
  QVector<meterData> data;
  // The port list the window would show now: the entries after the last "None".
  QStringList shown() const {
    const int at = ports.lastIndexOf(QStringLiteral("None"));
    return at < 0 ? QStringList() : ports.mid(at + 1);
  }
  int readings() const {
    return static_cast<int>(std::count_if(data.begin(), data.end(), [](const meterData& d) { return d.hasEntries; }));
  }
 public slots:
  void onPort(const QString& t) { ports << t; }
  void onLog(const QString& t) { logs << t; }
  void onData(const meterData& d) { data << d; }
};

class WorkerTest : public QObject {
  Q_OBJECT

  QTemporaryDir runtime;
  std::string portsDir;
  std::map<QString, std::unique_ptr<sim_ports::Publication>> published;
  FakeLog* log = nullptr;
  std::unique_ptr<Thread_McuComToolHandle> worker;
  std::unique_ptr<Recorder> rec;

  // Publishes `target` as the simulated meter `name`; published again, only the link moves.
  void publish(const QString& name, const QString& target) {
    auto& p = published[name];
    if (!p) p = std::make_unique<sim_ports::Publication>();
    std::string error;
    QVERIFY2(p->publish(QFile::encodeName(name).toStdString(), QFile::encodeName(target).toStdString(), error,
                        portsDir),
             error.c_str());
  }
  void unpublish(const QString& name) { published.erase(name); }
  static QString label(const QString& name) { return QStringLiteral("Simulated meter (") + name + ")"; }

  // Publishes the pty as `name`, waits until it is listed, connects and checks the start byte.
  void connectTo(Pty& pty, const QString& name) {
    publish(name, pty.slavePath());
    QTRY_VERIFY(rec->shown().contains(label(name)));
    const int before = static_cast<int>(rec->logs.size());
    worker->gui_OpenCom(label(name));
    QTRY_VERIFY(rec->logs.size() > before);
    QCOMPARE(rec->logs.last(), QStringLiteral("Port ") + name + " open success!");
    QCOMPARE(afterReads(pty.read(2000, 100)), QByteArray(1, '\x22'));
  }

 private slots:
  void initTestCase() {
    QVERIFY(runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    portsDir = sim_ports::directoryFor(QFile::encodeName(runtime.path()).toStdString());
    QCOMPARE(sim_ports::directory(), portsDir);
  }

  void init() {
    auto l = std::make_unique<FakeLog>();
    log = l.get();
    worker = std::make_unique<Thread_McuComToolHandle>(std::move(l));
    rec = std::make_unique<Recorder>();
    connect(worker.get(), &Thread_McuComToolHandle::signalComPort, rec.get(), &Recorder::onPort);
    connect(worker.get(), &Thread_McuComToolHandle::signalComLog, rec.get(), &Recorder::onLog);
    connect(worker.get(), &Thread_McuComToolHandle::signalComData, rec.get(), &Recorder::onData);
    worker->start();
  }

  void cleanup() {
    worker->gui_CoseCom();
    worker->requestInterruption();
    QVERIFY(worker->wait(5000));
    worker.reset();
    rec.reset();
    published.clear();
  }

  void extractsComNames_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("name");
    QTest::newRow("usb") << "USB Serial Device (COM12)" << "COM12";
    QTest::newRow("three digits at most") << "Port COM1234" << "COM123";
    QTest::newRow("first one") << "COM3 via COM7" << "COM3";
    QTest::newRow("none") << "USB Serial (ttyUSB0)" << "";
    QTest::newRow("no digit") << "COMx COM" << "";
  }
  void extractsComNames() {
    QFETCH(QString, description);
    QFETCH(QString, name);
    QCOMPARE(extractComName(description), name);
  }

  void listsPublishedPortsAsTheyComeAndGo() {
    Pty pty;
    publish("ghost", runtime.path() + "/nothing-here");  // dangling: never listed
    publish("a", pty.slavePath());
    QTRY_VERIFY(rec->shown().contains(label("a")));
    QVERIFY(!rec->ports.contains(label("ghost")));
    QCOMPARE(rec->shown().count(label("a")), 1);
    const int nones = static_cast<int>(rec->ports.count("None"));
    unpublish("a");
    QTRY_COMPARE(rec->ports.count("None"), nones + 1);
    QVERIFY(!rec->shown().contains(label("a")));
  }

  // At its first frame the meter is asked for its constants; the reply shows where they come
  // from, and the frames after it are checked against them.
  void readsTheMetersConstantsAndChecksAgainstThem() {
    namespace cl = calibration_line;
    Pty pty;
    connectTo(pty, "m");
    QCOMPARE(worker->linkStatus().constantsTold, false);
    pty.write(wire(exampleFrame()));  // 1150 W at 230 V, 5 A: a calibration the windows allow
    QTRY_COMPARE(rec->readings(), 1);
    uint8_t read[cl::kMaxCommandSize];
    const uint8_t size = cl::encodeCommand(cl::kRead, nullptr, read);
    QCOMPARE(pty.read(5000, 100), QByteArray(reinterpret_cast<const char*>(read), size));

    const cl::Constants builtIn{EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF,
                                EM_CAL_PHASE_CORRECTION};
    uint8_t reply[cl::kReplySize];
    cl::encodeReply({cl::kRead, cl::kDone, cl::kRecord, 7, builtIn}, reply);
    pty.write(QByteArray(reinterpret_cast<const char*>(reply), sizeof reply) + wire(exampleFrame()) + wire(withVrms(231)));
    QTRY_COMPARE(rec->readings(), 2);  // the built-in factors make at most 0.99845 V x I: 230 V refused, 231 V taken
    QCOMPARE(rec->data.last().Vrms, 231.0);
    LinkStatus st = worker->linkStatus();
    QVERIFY(st.constantsTold);
    QVERIFY(st.calibrated);
    QCOMPARE(st.recordCounter, 7u);
    QCOMPARE(st.framesRejected, 1u);

    // A new connection forgets them until the meter says them again.
    worker->gui_CoseCom();
    QTRY_COMPARE(rec->logs.last(), terminated);
    connectTo(pty, "m");
    QCOMPARE(worker->linkStatus().constantsTold, false);
    pty.write(wire(exampleFrame()));
    QTRY_COMPARE(rec->readings(), 3);
    QCOMPARE(pty.read(5000, 100), QByteArray(reinterpret_cast<const char*>(read), size));
    cl::encodeReply({cl::kRead, cl::kDone, cl::kBuiltIn, 0, builtIn}, reply);
    pty.write(QByteArray(reinterpret_cast<const char*>(reply), sizeof reply) + wire(withVrms(231)));
    QTRY_COMPARE(rec->readings(), 4);
    st = worker->linkStatus();
    QVERIFY(st.constantsTold);
    QVERIFY(!st.calibrated);
    worker->gui_CoseCom();
  }

  void readsFramesAndCountsAcrossReconnects() {
    Pty pty;
    connectTo(pty, "m");
    pty.write(wire(exampleFrame()));
    QTRY_COMPARE(rec->readings(), 1);
    const meterData d = rec->data.last();
    QCOMPARE(d.Counter, 1u);
    QCOMPARE(d.Vrms, 230.0);
    QCOMPARE(d.Irms, 5.0);
    QCOMPARE(d.Freq, 50.0);
    QCOMPARE(d.Pactive, -1150.0);
    QCOMPARE(d.Preactive, -200.0);
    QCOMPARE(d.Papparent, 1167.262);
    QCOMPARE(d.Pfactor, 0.985);

    RawFrame h127 = withVrms(127), h129 = withVrms(129);
    h127.header = 127;
    h129.header = 129;
    pty.write(wire(h127) + wire(h129) + wire(withVrms(231)));
    QTRY_COMPARE(rec->readings(), 2);
    QCOMPARE(rec->data.last().Vrms, 231.0);
    QCOMPARE(rec->data.last().Counter, 2u);

    worker->gui_CoseCom();
    QTRY_COMPARE(rec->logs.last(), terminated);
    QTRY_VERIFY(!rec->data.last().hasEntries);

    connectTo(pty, "m");  // a new start byte on every connection
    pty.write(wire(withVrms(232)));
    QTRY_COMPARE(rec->readings(), 3);
    QCOMPARE(rec->data.last().Counter, 3u);
    QCOMPARE(rec->data.last().Vrms, 232.0);
  }

  void joiningMidFrameShowsTheNextWholeFrame() {
    Pty pty;
    connectTo(pty, "m");
    pty.write(wire(exampleFrame()).mid(17) + wire(withVrms(233)));  // no silence needed
    QTRY_COMPARE(rec->readings(), 1);
    QCOMPARE(rec->data.last().Vrms, 233.0);
    pty.write(wire(withVrms(234)));
    QTRY_COMPARE(rec->readings(), 2);
    QCOMPARE(rec->data.last().Vrms, 234.0);
  }

  void disconnectMidFrameDropsThePartialFrame() {
    Pty pty;
    connectTo(pty, "m");
    const QByteArray frame = wire(withVrms(235));
    pty.write(frame.left(20));
    QTRY_COMPARE_WITH_TIMEOUT(pty.unread(), 0, 30000);  // the worker holds the 20 bytes
    QElapsedTimer t;
    t.start();
    worker->gui_CoseCom();
    qInfo("gui_CoseCom returned after %lld ms with a partial frame pending", static_cast<long long>(t.elapsed()));
    QTRY_COMPARE(rec->logs.last(), terminated);
    QTRY_VERIFY(!rec->data.isEmpty() && !rec->data.last().hasEntries);
    QCOMPARE(rec->readings(), 0);

    connectTo(pty, "m");
    pty.write(frame.mid(20) + wire(withVrms(236)));  // the 19 bytes would complete the frame, had its start been kept
    QTRY_COMPARE(rec->readings(), 1);
    QCOMPARE(rec->data.last().Vrms, 236.0);
    QCOMPARE(rec->data.last().Counter, 1u);
  }

  // Garbage with header bytes in it gives no reading; the frame after it, split by a pause of
  // 100 ms, is read, and Counter counts it alone.
  void garbageIsNoReadingAndIsCounted() {
    Pty pty;
    connectTo(pty, "m");
    worker->excelSaveFlg = 1;
    std::mt19937 rng(24);
    std::uniform_int_distribution<int> byte(0, 255);
    QByteArray garbage;
    for (int i = 0; i < 5; ++i) garbage += QByteArray(39, char(0x80));
    for (int i = 0; i < 50; ++i) {
      garbage += char(0x80);
      for (int k = 0; k < 39; ++k) garbage += char(byte(rng));
    }
    for (int i = 0; i < 4096; ++i) garbage += char(byte(rng));
    pty.write(garbage);
    QTRY_COMPARE_WITH_TIMEOUT(pty.unread(), 0, 30000);  // a loaded machine may take a while
    const QByteArray frame = wire(withVrms(237));
    pty.write(frame.left(17));
    QTest::qWait(100);  // a USB adapter's latency
    pty.write(frame.mid(17));
    QTRY_COMPARE(rec->readings(), 1);
    QCOMPARE(rec->data.last().Vrms, 237.0);
    QCOMPARE(rec->data.last().Counter, 1u);
    // The five bursts, back to back, are frame-shaped candidates in step with each other; the
    // 50 pieces of 40 bytes that a header byte leads are noise (bytes of no frame), like the
    // random bytes, save the one where the next frame was due or one a header byte 39 bytes on follows.
    const uint64_t rejected = worker->linkStatus().framesRejected;
    QVERIFY2(rejected >= 5 && rejected < 20, qPrintable(QString::number(rejected)));
    QCOMPARE(log->rows().size(), std::size_t{1});  // only the frame is logged
    QCOMPARE(log->rows().front().Vrms, 237.0);
  }

  void lostMeterIsReportedOnceAndResumed() {
    auto pty = std::make_unique<Pty>();
    connectTo(*pty, "m");
    pty->write(wire(exampleFrame()));
    QTRY_COMPARE(rec->readings(), 1);
    pty->close();
    // Gone with its meter, as a simulator's link goes: the pty number it named is free, and
    // any program on the machine may be given it next.
    unpublish("m");
    QTRY_COMPARE(rec->logs.count(noData), 1);
    // Two reopen attempts fail: the text is not repeated.
    const uint64_t attempts = worker->linkStatus().reopenAttempts;
    QVERIFY(QTest::qWaitFor([&] { return worker->linkStatus().reopenAttempts >= attempts + 2; }, 30000));
    QCoreApplication::processEvents();  // a text the worker sent before the second attempt ended
    QCOMPARE(rec->logs.count(noData), 1);

    auto again = std::make_unique<Pty>();  // the meter is back under the same name
    publish("m", again->slavePath());
    QCOMPARE(afterReads(again->read(5000, 100)), QByteArray(1, '\x22'));
    // The meter sends every interval: readings must resume, whichever of its frames is the
    // first one the reopened port sees.
    for (int tries = 0; tries < 5 && rec->readings() < 2; ++tries) {
      again->write(wire(withVrms(236)));
      (void)QTest::qWaitFor([&] { return rec->readings() >= 2; }, 1000);
    }
    QCOMPARE(rec->readings(), 2);
    QCOMPARE(rec->data.last().Vrms, 236.0);
    QCOMPARE(rec->data.last().Counter, 2u);
    QCOMPARE(rec->logs.count(noData), 1);
    // The failure text does not outlive the failure.
    QTRY_VERIFY2(rec->logs.last().startsWith(QStringLiteral("Receiving data from m again after ")),
                 qPrintable(rec->logs.last()));
    QVERIFY(rec->logs.last().endsWith(QStringLiteral(" s")));
  }

  void unopenablePortIsOccupied() {
    worker->gui_CoseCom();  // nothing asked for yet: nothing happens
    QFile plain(runtime.path() + "/not-a-tty");
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    publish("bad", plain.fileName());
    QTRY_VERIFY(rec->shown().contains(label("bad")));
    worker->gui_OpenCom(label("bad"));
    QTRY_COMPARE(rec->logs.size(), 1);
    QCOMPARE(rec->logs.last(), QStringLiteral("Port is occuped!"));
    QCOMPARE(log->events(), QStringList({"init", "recover", "init"}));  // at creation, at start, for the attempt

    worker->gui_CoseCom();
    QTRY_COMPARE(rec->logs.size(), 2);
    QCOMPARE(rec->logs.last(), terminated);
    QTRY_VERIFY(!rec->data.isEmpty() && !rec->data.last().hasEntries);
    QTRY_COMPARE(log->events(), QStringList({"init", "recover", "init", "save"}));
  }

  void connectWhileConnectedSwitchesAndSaves() {
    Pty a, b;
    publish("b", b.slavePath());  // listed before the connection to a: the list is not polled while connected
    connectTo(a, "a");
    QVERIFY(rec->shown().contains(label("b")));
    worker->excelSaveFlg = 1;
    a.write(wire(exampleFrame()));
    QTRY_COMPARE(rec->readings(), 1);

    worker->gui_OpenCom(label("b"));
    QTRY_VERIFY(rec->logs.contains(QStringLiteral("Port b open success!")));
    QCOMPARE(afterReads(b.read(2000, 100)), QByteArray(1, '\x22'));
    QCOMPARE(rec->logs.mid(rec->logs.size() - 2), QStringList({saved, "Port b open success!"}));
    QCOMPARE(log->events(), QStringList({"init", "recover", "init", "row", "save", "init"}));

    b.write(wire(withVrms(237)));
    QTRY_COMPARE(rec->readings(), 2);
    QCOMPARE(rec->data.last().Counter, 2u);
    a.write(wire(withVrms(238)));  // the old port is closed: nothing arrives from it

    log->failSaves("disk full");
    worker->gui_CoseCom();
    // The failure is what the status field shows: no claim of a save, or of an end only.
    QTRY_COMPARE(rec->logs.last(), QStringLiteral("Data save failed: disk full"));
    QCOMPARE(rec->logs.at(rec->logs.size() - 2), QStringLiteral("Port b open success!"));
    QCOMPARE(rec->readings(), 2);
    QCOMPARE(log->events().mid(6), QStringList({"row", "save"}));
  }
};

QTEST_GUILESS_MAIN(WorkerTest)
#include "test_worker.moc"
