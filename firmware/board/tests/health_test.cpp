// The watchdog, the reset cause, the status command and the guards of calibration writes, with
// the firmware on the simulated board.
#include <gtest/gtest.h>

#include <vector>

#include "board.h"
#include "board_config.h"
#include "calibration.h"
#include "calibration_line.h"
#include "cmsis_core.h"
#include "em_losses.h"
#include "engine_state.h"
#include "host_board.h"
#include "meter_status.h"
#include "metrology.h"

namespace {

namespace cl = calibration_line;
namespace ms = meter_status;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPairsPerInterval = 4097;  // 50 mains cycles of 50 Hz at 4000 pairs a second, about
constexpr cl::Constants kCalibrated{0x00AF8A93, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682};

Bytes command(cl::Opcode op, const cl::Constants* c = nullptr) {
  uint8_t b[cl::kMaxCommandSize];
  const uint8_t n = cl::encodeCommand(op, c, b);
  return Bytes(b, b + n);
}

// The meter on 230 V / 5 A; the PC sends the start byte, then `line` from pair `at` on; after
// `hangAfterBytes` bytes sent the transmitter hangs (0: never).
class Line final : public host_board::Environment {
 public:
  Line(uint64_t pairs, uint64_t at, Bytes line, uint64_t hangAfterBytes)
      : pairs_(pairs), at_(at), line_(std::move(line)), hangAfter_(hangAfterBytes) {}
  bool nextPair(uint64_t, uint16_t& mem0, uint16_t& mem1) override {
    if (done_ >= pairs_) return false;
    ++done_;
    mem0 = 2048;
    mem1 = 2048;
    return true;
  }
  void beforeTrigger(uint64_t) override {
    if (done_ == 1) host_board::receive(0x22);
    if (done_ == at_) {
      for (uint8_t b : line_) host_board::receive(b);
    }
  }
  void transmitted(uint8_t byte, uint64_t tick) override {
    sent.push_back(byte);
    ticks.push_back(tick);
    if (hangAfter_ != 0 && sent.size() == hangAfter_) host_board::hangTransmitter();
  }
  std::vector<uint8_t> sent;
  std::vector<uint64_t> ticks;

 private:
  uint64_t pairs_, at_;
  Bytes line_;
  uint64_t hangAfter_;
  uint64_t done_ = 0;
};

host_board::End runMeter(Line& line) {
  engine_state::restore();
  host_board::reset(&line);
  return host_board::run(acfront_main);
}

// The status replies among the bytes sent.
std::vector<ms::Status> statuses(const std::vector<uint8_t>& sent) {
  std::vector<ms::Status> out;
  for (std::size_t at = 0; at + cl::kReplySize <= sent.size(); ++at) {
    ms::Status s;
    if (ms::decode(sent.data() + at, &s)) out.push_back(s);
  }
  return out;
}

TEST(Watchdog, FedOnceAnIntervalAndNeverExpiresWhileTheMeterMeasures) {
  Line line(10 * kPairsPerInterval, 0, {}, 0);
  EXPECT_EQ(runMeter(line), host_board::End::Idle);
  const host_board::Record& r = host_board::record();
  EXPECT_EQ(r.watchdogPeriod, 2 * host_board::kTicksPerSecond);
  EXPECT_GE(r.watchdogRestarts, 9u);
  EXPECT_LE(r.watchdogRestarts, 10u);
}

TEST(Watchdog, AHungTransmitterResetsTheMeterWithin2s) {
  // The transmitter hangs inside the second frame.
  Line line(10 * kPairsPerInterval, 0, {}, 39 + 10);
  EXPECT_EQ(runMeter(line), host_board::End::WatchdogReset);
  const host_board::Record& r = host_board::record();
  EXPECT_LE(r.resetTick - r.watchdogLastRestartTick, 2 * host_board::kTicksPerSecond);
  EXPECT_LE(r.resetTick - line.ticks.back(), 2 * host_board::kTicksPerSecond);
}

TEST(Watchdog, AHungFlashControllerTimesOutAndTheMeterGoesOn) {
  const Bytes write = command(cl::kWrite, &kCalibrated);
  Line line(6 * kPairsPerInterval, kPairsPerInterval + 100, write, 0);
  engine_state::restore();
  host_board::reset(&line);
  host_board::hangFlash();
  EXPECT_EQ(host_board::run(acfront_main), host_board::End::Idle);
  std::vector<cl::Reply> replies;
  for (std::size_t at = 0; at + cl::kReplySize <= line.sent.size(); ++at) {
    cl::Reply rep;
    if (cl::decodeReply(line.sent.data() + at, &rep) && rep.opcode == cl::kWrite) replies.push_back(rep);
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, cl::kFlashFailed);
  EXPECT_EQ(replies[0].source, cl::kBuiltIn);
  // Frames after the reply: the meter measures on.
  EXPECT_GE(line.sent.size(), 4u * 39u + cl::kReplySize);
}

TEST(Status, ReadsTheResetCauseTheFaultRecordAndTheChangeCounter) {
  const Bytes status = command(cl::kStatus);
  Line line(4 * kPairsPerInterval, kPairsPerInterval + 100, status, 0);
  EXPECT_EQ(runMeter(line), host_board::End::Idle);
  const std::vector<ms::Status> s = statuses(line.sent);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].cause, ms::kPowerOn);
  EXPECT_EQ(s[0].resets, 0u);
  EXPECT_EQ(s[0].faultKind, ms::kNoFault);
  EXPECT_EQ(s[0].flags, ms::kFlagWriteEnabled);
  EXPECT_EQ(s[0].changes, 0u);
}

TEST(Status, RoundTripOfTheReply) {
  ms::Status s;
  s.cause = ms::kFault;
  s.resets = 513;
  s.faultKind = ms::kHardFault;
  s.flags = ms::kFlagSupplyLow;
  s.faultPc = 0x00000A3Cu;
  s.faultLr = 0x00000851u;
  s.faultXpsr = 0x61000003u;
  s.changes = 77;
  for (uint8_t k = 0; k < ms::kLossCount; ++k) s.losses[k] = static_cast<uint16_t>(1000 * k + 1);
  uint8_t out[cl::kReplySize];
  ms::encode(s, out);
  ms::Status back;
  ASSERT_TRUE(ms::decode(out, &back));
  EXPECT_EQ(back, s);
  cl::Reply calibration;
  EXPECT_TRUE(cl::decodeReply(out, &calibration));  // framed as every reply
  EXPECT_EQ(calibration.opcode, cl::kStatus);
  out[ms::kFaultPc] ^= 1;
  EXPECT_FALSE(ms::decode(out, &back));
}

class WriteGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_state::restore();
    host_board::reset(nullptr);
    SYSCFG_DL_init();
    __NVIC_EnableIRQ(UART0_INT_IRQn);
    CAL_serviceLine();
    CAL_serviceLine();
    datasendflag = 0;
  }
  void TearDown() override { engine_state::restore(); }
  static cl::Reply carryOut(const Bytes& bytes) {
    const uint64_t from = host_board::record().sentCount;
    for (uint8_t b : bytes) {
      host_board::receive(b);
      __WFE();
    }
    CAL_serviceLine();
    cl::Reply r;
    EXPECT_EQ(host_board::record().sentCount, from + cl::kReplySize);
    EXPECT_TRUE(cl::decodeReply(host_board::record().sent + from, &r));
    return r;
  }
};

TEST_F(WriteGuard, AFittedJumperRefusesWritesAndResets) {
  EXPECT_EQ(carryOut(command(cl::kWrite, &kCalibrated)).status, cl::kDone);
  host_board::setWriteEnable(false);
  const cl::Constants other{0x00AF9000, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682};
  const cl::Reply w = carryOut(command(cl::kWrite, &other));
  EXPECT_EQ(w.status, cl::kWriteProtected);
  EXPECT_EQ(w.constants, kCalibrated);
  EXPECT_EQ(carryOut(command(cl::kReset)).status, cl::kWriteProtected);
  EXPECT_EQ(host_board::flashCounts().programs, cl::kRecordWords);
  // Reading needs no write enable.
  EXPECT_EQ(carryOut(command(cl::kRead)).status, cl::kDone);
  host_board::setWriteEnable(true);
  EXPECT_EQ(carryOut(command(cl::kWrite, &other)).status, cl::kDone);
}

TEST_F(WriteGuard, NoFlashCommandWhileTheSupplyIsLow) {
  host_board::setSupplyLow(true);
  const cl::Reply w = carryOut(command(cl::kWrite, &kCalibrated));
  EXPECT_EQ(w.status, cl::kSupplyLow);
  EXPECT_EQ(w.source, cl::kBuiltIn);
  EXPECT_EQ(host_board::flashCounts().programs + host_board::flashCounts().erases, 0u);
  host_board::setSupplyLow(false);
  EXPECT_EQ(carryOut(command(cl::kWrite, &kCalibrated)).status, cl::kDone);
}

TEST_F(WriteGuard, OneCommandAnIntervalAndTheChangeCounterSurvivesAReset) {
  // Two writes back to back: the second waits in the line (the receiver holds one command) and
  // is dropped with it; one flash write per interval at most.
  const cl::Constants other{0x00AF9000, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682};
  Bytes both = command(cl::kWrite, &kCalibrated);
  const Bytes second = command(cl::kWrite, &other);
  both.insert(both.end(), second.begin(), second.end());
  for (uint8_t b : both) {
    host_board::receive(b);
    __WFE();
  }
  CAL_serviceLine();
  EXPECT_EQ(host_board::flashCounts().programs, cl::kRecordWords);
  EXPECT_EQ(carryOut(command(cl::kReset)).status, cl::kDone);
  // The counter of changes: the write and the reset, not started again by the reset.
  const uint64_t from = host_board::record().sentCount;
  for (uint8_t b : command(cl::kStatus)) {
    host_board::receive(b);
    __WFE();
  }
  CAL_serviceLine();
  ms::Status s;
  ASSERT_TRUE(ms::decode(host_board::record().sent + from, &s));
  EXPECT_EQ(s.changes, 2u);
}

TEST_F(WriteGuard, TheSerialInterruptCountsOverrunsAndFramingErrors) {
  const uint16_t overruns = emLossCounts.uartOverruns, framing = emLossCounts.uartFramingErrors;
  // Two bytes while interrupts are masked: the second finds the first unread.
  __disable_irq();
  host_board::receive(0x11);
  host_board::receive(0x12);
  __WFE();
  __enable_irq();
  host_board::receiveFramingError();
  __WFE();  // the event of the interrupts just taken
  __WFE();  // the byte with the bad stop bit
  EXPECT_EQ(emLossCounts.uartOverruns, overruns + 1);
  EXPECT_EQ(emLossCounts.uartFramingErrors, framing + 1);
  EXPECT_EQ(host_board::record().rxOverrun, 1u);
}

}  // namespace
