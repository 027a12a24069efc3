// The calibration record and the calibration commands, on the simulated board: bytes arrive
// on the line through the receive interrupt, CAL_serviceLine stands for the end of an
// interval.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "board_config.h"
#include "calibration.h"
#include "calibration_line.h"
#include "cmsis_core.h"
#include "engine_state.h"
#include "host_board.h"
#include "metrology.h"
#include "user_config.h"

namespace {

namespace cl = calibration_line;
using Bytes = std::vector<uint8_t>;

constexpr cl::Constants kBuiltIn{EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF,
                                 EM_CAL_REACTIVE_POWER_SF, EM_CAL_PHASE_CORRECTION};
constexpr cl::Windows kWindows = cl::windowsAround(kBuiltIn);
constexpr cl::Constants kCalibrated{0x00AF8A93, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682};

Bytes command(cl::Opcode op, const cl::Constants* c = nullptr) {
  uint8_t b[cl::kMaxCommandSize];
  const uint8_t n = cl::encodeCommand(op, c, b);
  return Bytes(b, b + n);
}

// A command of any length and opcode, its CRC right.
Bytes rawCommand(uint8_t op, std::size_t argumentBytes) {
  Bytes b{cl::kCommandHeader, static_cast<uint8_t>(1 + argumentBytes), op};
  b.resize(3 + argumentBytes, 0x11);
  const uint16_t crc = cl::crc16(b.data() + 1, static_cast<uint32_t>(b.size() - 1));
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

cl::Constants inUse() {
  const EM_Phase_Calibration& c = g_emPhaseCalibration[0];
  return {c.voltageSF, c.currentSF, c.activePowerSF, c.reactivePowerSF, c.phaseCorrection};
}

class Calibration : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_state::restore();
    host_board::reset(nullptr);
    SYSCFG_DL_init();
    __NVIC_EnableIRQ(UART0_INT_IRQn);
    // Whatever an earlier case left in the receiver times out; no frame is held.
    CAL_serviceLine();
    CAL_serviceLine();
    datasendflag = 0;
  }
  void TearDown() override { engine_state::restore(); }

  static void arrive(const Bytes& bytes) {
    for (uint8_t b : bytes) {
      host_board::receive(b);
      __WFE();
    }
  }
  static std::size_t sent() { return static_cast<std::size_t>(host_board::record().sentCount); }
  // The replies sent since `from`, each checked for its CRC.
  static std::vector<cl::Reply> replies(std::size_t from = 0) {
    std::vector<cl::Reply> out;
    const host_board::Record& r = host_board::record();
    for (std::size_t at = from; at + cl::kReplySize <= r.sentCount; at += cl::kReplySize) {
      cl::Reply reply;
      EXPECT_TRUE(cl::decodeReply(r.sent + at, &reply));
      out.push_back(reply);
    }
    return out;
  }
};

TEST(CalibrationRecord, RoundTripAndEveryChangedByteIsRefused) {
  uint32_t words[cl::kRecordWords];
  cl::encodeRecord(kCalibrated, 7, words);
  cl::Constants c;
  uint32_t counter = 0;
  ASSERT_TRUE(cl::decodeRecord(words, &c, &counter));
  EXPECT_EQ(c, kCalibrated);
  EXPECT_EQ(counter, 7u);
  for (std::size_t byte = 0; byte < sizeof words; ++byte) {
    uint32_t changed[cl::kRecordWords];
    std::copy(words, words + cl::kRecordWords, changed);
    reinterpret_cast<uint8_t*>(changed)[byte] ^= 0x01;
    EXPECT_FALSE(cl::recordHolds(changed)) << "byte " << byte;
  }
  uint32_t erased[cl::kRecordWords];
  std::fill(erased, erased + cl::kRecordWords, 0xFFFFFFFFu);
  EXPECT_FALSE(cl::recordHolds(erased));
  // Another version, its CRC right: not this firmware's record.
  words[0] = cl::kRecordTag + 1;
  words[7] = cl::recordSeal(cl::recordCrc(words));
  EXPECT_FALSE(cl::recordHolds(words));
}

TEST(CalibrationRecord, ConstantsOutsideWhatTheMeterTakes) {
  for (cl::Constants c : {cl::Constants{0, 1, 1, 1, 0}, cl::Constants{0x80000000u, 1, 1, 1, 0},
                          cl::Constants{1, 0x80000000u, 1, 1, 0}, cl::Constants{1, 1, 0, 1, 0},
                          cl::Constants{1, 1, 1, 0, 0}, cl::Constants{1, 1, 1, 1, cl::kMaxPhaseCorrection + 1},
                          cl::Constants{1, 1, 1, 1, -cl::kMaxPhaseCorrection - 1}}) {
    EXPECT_FALSE(cl::acceptable(c));
  }
  EXPECT_TRUE(cl::acceptable(kBuiltIn));
  EXPECT_TRUE(cl::acceptable(kCalibrated));
}

TEST_F(Calibration, StartUsesAValidRecordOnly) {
  CAL_applyStoredRecord();
  EXPECT_EQ(inUse(), kBuiltIn);  // erased sector
  cl::encodeRecord(kCalibrated, 3, ac_CALSECTOR);
  CAL_applyStoredRecord();
  EXPECT_EQ(inUse(), kCalibrated);
  engine_state::restore();
  reinterpret_cast<uint8_t*>(ac_CALSECTOR)[9] ^= 0x40;
  CAL_applyStoredRecord();
  EXPECT_EQ(inUse(), kBuiltIn);
}

TEST_F(Calibration, WriteReadAndReset) {
  arrive(command(cl::kWrite, &kCalibrated));
  EXPECT_EQ(sent(), 0u);  // replies wait for the end of the interval
  CAL_serviceLine();
  std::vector<cl::Reply> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (cl::Reply{cl::kWrite, cl::kDone, cl::kRecord, 1, kCalibrated}));
  EXPECT_EQ(inUse(), kCalibrated);
  // The log was erased: the record is programmed into its first slot, nothing erased.
  EXPECT_EQ(host_board::flashCounts().erases, 0u);
  EXPECT_EQ(host_board::flashCounts().programs, cl::kRecordWords);
  // The interval of the write lost pairs on the chip: its frame is held, the next is not.
  EXPECT_TRUE(CAL_holdFrame());
  CAL_serviceLine();
  EXPECT_FALSE(CAL_holdFrame());

  // The constants in use again: already stored, nothing erased or programmed, no frame held.
  arrive(command(cl::kWrite, &kCalibrated));
  CAL_serviceLine();
  EXPECT_FALSE(CAL_holdFrame());
  EXPECT_EQ(host_board::flashCounts().programs, cl::kRecordWords);
  cl::Constants other = kCalibrated;
  other.currentSF += 1;
  arrive(command(cl::kWrite, &other));
  CAL_serviceLine();
  arrive(command(cl::kRead));
  CAL_serviceLine();
  r = replies();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1], (cl::Reply{cl::kWrite, cl::kDone, cl::kRecord, 1, kCalibrated}));
  EXPECT_EQ(r[2].counter, 2u);  // each write counts on from the record it replaces
  EXPECT_EQ(r[3], (cl::Reply{cl::kRead, cl::kDone, cl::kRecord, 2, other}));
  EXPECT_EQ(host_board::flashCounts().programs, 2 * cl::kRecordWords);

  arrive(command(cl::kReset));
  CAL_serviceLine();
  r = replies();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[4], (cl::Reply{cl::kReset, cl::kDone, cl::kBuiltIn, 0, kBuiltIn}));
  EXPECT_EQ(inUse(), kBuiltIn);
  EXPECT_TRUE(CAL_holdFrame());
  CAL_serviceLine();
  // A reset on the built-in constants: nothing to do.
  const host_board::FlashCounts before = host_board::flashCounts();
  arrive(command(cl::kReset));
  CAL_serviceLine();
  r = replies();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[5], (cl::Reply{cl::kReset, cl::kDone, cl::kBuiltIn, 0, kBuiltIn}));
  EXPECT_FALSE(CAL_holdFrame());
  EXPECT_EQ(host_board::flashCounts().programs, before.programs);
  EXPECT_EQ(host_board::flashCounts().erases, 0u);
  EXPECT_EQ(datasendflag, 0);  // no 0x22 came

  // The constants of the record before the reset: a new record, counting on.
  arrive(command(cl::kWrite, &other));
  CAL_serviceLine();
  r = replies();
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[6], (cl::Reply{cl::kWrite, cl::kDone, cl::kRecord, 4, other}));
}

TEST_F(Calibration, ConstantsTheMeterDoesNotTakeChangeNothing) {
  const cl::Constants bad{0, 1, 1, 1, 0};
  arrive(command(cl::kWrite, &bad));
  CAL_serviceLine();
  const std::vector<cl::Reply> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (cl::Reply{cl::kWrite, cl::kScaleOutOfWindow, cl::kBuiltIn, 0, kBuiltIn}));
  EXPECT_EQ(host_board::flashCounts().erases, 0u);
  EXPECT_FALSE(CAL_holdFrame());
}

// The constants of a board with the given gain errors (the ADC sees that much more) and phase
// error (degrees the current is seen later), as the procedure would work them out.
cl::Constants boardConstants(double vErrorPct, double iErrorPct, double phaseDeg) {
  const double gv = 1 + vErrorPct / 100, gi = 1 + iErrorPct / 100;
  const double c = std::cos(phaseDeg * 3.14159265358979 / 180);
  return {static_cast<uint32_t>(EM_CAL_VOLTAGE_SF / gv), static_cast<uint32_t>(EM_CAL_CURRENT_SF / gi),
          static_cast<uint32_t>(EM_CAL_ACTIVE_POWER_SF / (gv * gi * c)),
          static_cast<uint32_t>(EM_CAL_REACTIVE_POWER_SF / (gv * gi)),
          static_cast<int16_t>(std::lround(-phaseDeg * 3.14159265358979 / 180 * 65536))};
}

struct Refused {
  const char* label;
  cl::Constants constants;
  uint8_t status;
};

// Constants no board can need: refused with the reason, and nothing changes, also with a
// record in use.
TEST_F(Calibration, ConstantsOutsideTheWindowsAreRefusedWithTheReason) {
  cl::Constants c;
  const cl::Constants kB = kBuiltIn;
  std::vector<Refused> cases = {
      {"V scale 0x7FFFFFFF", (c = kB, c.voltageSF = 0x7FFFFFFF, c), cl::kScaleOutOfWindow},
      {"I scale 0x7FFFFFFF", (c = kB, c.currentSF = 0x7FFFFFFF, c), cl::kScaleOutOfWindow},
      {"P scale 0xFFFFFFFF", (c = kB, c.activePowerSF = 0xFFFFFFFF, c), cl::kScaleOutOfWindow},
      {"Q scale 0", (c = kB, c.reactivePowerSF = 0, c), cl::kScaleOutOfWindow},
      {"V and I scale 1", (c = kB, c.voltageSF = 1, c.currentSF = 1, c), cl::kScaleOutOfWindow},
      {"V 31 % low", (c = kB, c.voltageSF = static_cast<uint32_t>(EM_CAL_VOLTAGE_SF * 0.69), c), cl::kScaleOutOfWindow},
      {"I 31 % high", (c = kB, c.currentSF = static_cast<uint32_t>(EM_CAL_CURRENT_SF * 1.31), c), cl::kScaleOutOfWindow},
      {"phase 10.1 degrees", (c = kB, c.phaseCorrection = cl::kMaxPhaseCorrection + 20, c), cl::kPhaseOutOfWindow},
      {"phase -11 degrees", (c = kB, c.phaseCorrection = -12583, c), cl::kPhaseOutOfWindow},
      {"P low for V and I high",
       (c = kB, c.voltageSF = static_cast<uint32_t>(EM_CAL_VOLTAGE_SF * 1.25),
        c.currentSF = static_cast<uint32_t>(EM_CAL_CURRENT_SF * 1.25), c.activePowerSF = static_cast<uint32_t>(EM_CAL_ACTIVE_POWER_SF * 0.8), c),
       cl::kPowerOutOfWindow},
      {"Q high for V and I low",
       (c = kB, c.voltageSF = static_cast<uint32_t>(EM_CAL_VOLTAGE_SF * 0.8),
        c.currentSF = static_cast<uint32_t>(EM_CAL_CURRENT_SF * 0.8), c.reactivePowerSF = static_cast<uint32_t>(EM_CAL_REACTIVE_POWER_SF * 1.2), c),
       cl::kPowerOutOfWindow},
  };
  arrive(command(cl::kWrite, &kCalibrated));
  CAL_serviceLine();
  CAL_serviceLine();
  ASSERT_EQ(inUse(), kCalibrated);
  const host_board::FlashCounts before = host_board::flashCounts();
  std::size_t n = replies().size();
  for (const Refused& r : cases) {
    EXPECT_EQ(cl::windowCheck(r.constants, kWindows), r.status) << r.label;
    arrive(command(cl::kWrite, &r.constants));
    CAL_serviceLine();
    const std::vector<cl::Reply> got = replies();
    ASSERT_EQ(got.size(), n + 1) << r.label;
    EXPECT_EQ(got[n], (cl::Reply{cl::kWrite, r.status, cl::kRecord, 1, kCalibrated})) << r.label;
    EXPECT_FALSE(CAL_holdFrame()) << r.label;
    EXPECT_EQ(inUse(), kCalibrated) << r.label;
    n = got.size();
  }
  EXPECT_EQ(host_board::flashCounts().programs, before.programs);
  EXPECT_EQ(host_board::flashCounts().erases, before.erases);
}

// Every board the procedure accepts (gain errors to 10 %, phase errors to 10 degrees, either
// way) fits the windows, and so do the built-in constants and the edges of 29 %.
TEST(CalibrationWindows, EveryBoardOfTheProcedureFits) {
  for (double v : {-10.0, 0.0, 10.0}) {
    for (double i : {-10.0, 0.0, 10.0}) {
      for (double deg : {-10.0, -9.0, 0.0, 0.6, 9.0, 10.0}) {
        EXPECT_EQ(cl::windowCheck(boardConstants(v, i, deg), kWindows), cl::kDone) << v << " " << i << " " << deg;
      }
    }
  }
  EXPECT_EQ(cl::windowCheck(kBuiltIn, kWindows), cl::kDone);
  EXPECT_EQ(cl::windowCheck(kCalibrated, kWindows), cl::kDone);
  cl::Constants c = kBuiltIn;
  c.voltageSF = static_cast<uint32_t>(EM_CAL_VOLTAGE_SF * 1.29);
  c.activePowerSF = static_cast<uint32_t>(EM_CAL_ACTIVE_POWER_SF * 1.29);
  c.reactivePowerSF = static_cast<uint32_t>(EM_CAL_REACTIVE_POWER_SF * 1.29);
  EXPECT_EQ(cl::windowCheck(c, kWindows), cl::kDone);
  c.phaseCorrection = -cl::kMaxPhaseCorrection;
  EXPECT_EQ(cl::windowCheck(c, kWindows), cl::kDone);
}

struct Broken {
  const char* label;
  Bytes bytes;
  bool hasStartByte;
};

void PrintTo(const Broken& b, std::ostream* os) { *os << b.label; }

Bytes withByte(Bytes b, std::size_t at, uint8_t value) {
  b.at(at) = value;
  return b;
}

Bytes cut(Bytes b, std::size_t keep) {
  b.resize(keep);
  return b;
}

const Bytes kWrite = command(cl::kWrite, &kCalibrated);

// A write command whose constants hold a 0x22, with its CRC right.
Bytes writeWithStartByteInside() {
  cl::Constants c = kCalibrated;
  c.voltageSF = 0x00AF2293;
  return command(cl::kWrite, &c);
}

class BrokenCommand : public Calibration, public ::testing::WithParamInterface<Broken> {};

// Nothing changes and nothing is answered; the start byte keeps its meaning; afterwards (the
// receiver timed out at the latest after a quiet interval) a good command is carried out.
TEST_P(BrokenCommand, ChangesNothing) {
  const Broken& b = GetParam();
  arrive(b.bytes);
  CAL_serviceLine();
  CAL_serviceLine();
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(inUse(), kBuiltIn);
  EXPECT_EQ(host_board::flashCounts().erases + host_board::flashCounts().programs, 0u);
  EXPECT_EQ(datasendflag, b.hasStartByte ? 1 : 0);
  arrive({0x22});
  EXPECT_EQ(datasendflag, 1);
  arrive(command(cl::kRead));
  CAL_serviceLine();
  const std::vector<cl::Reply> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].opcode, cl::kRead);
  EXPECT_EQ(r[0].source, cl::kBuiltIn);
}

INSTANTIATE_TEST_SUITE_P(
    LineFaults, BrokenCommand,
    ::testing::Values(
        Broken{"CutAfterHeader", cut(kWrite, 1), false}, Broken{"CutAfterLength", cut(kWrite, 2), false},
        Broken{"CutInTheConstants", cut(kWrite, 12), false}, Broken{"CutBeforeTheLastCrcByte", cut(kWrite, kWrite.size() - 1), false},
        Broken{"WrongCrcLow", withByte(kWrite, kWrite.size() - 2, kWrite[kWrite.size() - 2] ^ 1), false},
        Broken{"WrongCrcHigh", withByte(kWrite, kWrite.size() - 1, kWrite[kWrite.size() - 1] ^ 0x80), false},
        Broken{"ConstantChanged", withByte(kWrite, 7, kWrite[7] ^ 4), false},
        Broken{"LengthZero", withByte(kWrite, 1, 0), false},
        Broken{"LengthTooLong", withByte(kWrite, 1, cl::kMaxCommandBody + 1), false},
        Broken{"WriteWithoutConstants", rawCommand(cl::kWrite, 0), false},
        Broken{"WriteWithConstantsCutShort", rawCommand(cl::kWrite, cl::kConstantsSize - 1), false},
        Broken{"ReadWithTheLengthOfAWrite", rawCommand(cl::kRead, cl::kConstantsSize), false},
        Broken{"ResetWithAnArgument", rawCommand(cl::kReset, 1), false},
        Broken{"UnknownOpcode", rawCommand(0x7E, 0), false},
        Broken{"NoiseThenCutCommand", Bytes{0x00, 0xFF, 0x80, 0x13} + cut(kWrite, 9), false},
        Broken{"CutCommandThenNoise", cut(kWrite, 9) + Bytes{0x55, 0xAA, 0x00}, false},
        Broken{"StartByteInside", withByte(kWrite, 5, 0x22), true},
        Broken{"StartByteReplacingTheHeader", withByte(kWrite, 0, 0x22), true},
        Broken{"CutWriteHoldingAStartByte", cut(writeWithStartByteInside(), 12), true}),
    [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.label); });

TEST_F(Calibration, NoiseAroundAGoodCommandAndAStartByteInsideIt) {
  // A good write whose constants hold 0x22: it is carried out and switches the frames on.
  const Bytes good = writeWithStartByteInside();
  ASSERT_NE(std::find(good.begin(), good.end(), 0x22), good.end());
  arrive(Bytes{0x00, 0x13, 0x80} + good + Bytes{0x7F, 0x00});
  CAL_serviceLine();
  const std::vector<cl::Reply> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, cl::kDone);
  EXPECT_EQ(r[0].constants.voltageSF, 0x00AF2293u);
  EXPECT_EQ(datasendflag, 1);
}

TEST_F(Calibration, ACommandThatStopsArrivingTimesOut) {
  arrive(cut(kWrite, 10));
  CAL_serviceLine();  // bytes came in this interval: still collecting
  arrive(command(cl::kRead));
  CAL_serviceLine();
  EXPECT_EQ(sent(), 0u);  // the read went into the write's body, whose CRC then failed
  arrive(cut(kWrite, 10));
  CAL_serviceLine();
  CAL_serviceLine();  // a quiet interval: dropped
  arrive(command(cl::kRead));
  CAL_serviceLine();
  EXPECT_EQ(replies().size(), 1u);
}

}  // namespace
