// The energy registers on the simulated board: kept across power cuts with and without the
// supply monitor's warning, cut at random moments (also inside a save); read and reset over
// the line.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "board_config.h"
#include "calibration.h"
#include "calibration_line.h"
#include "cmsis_core.h"
#include "energyRegisters.h"
#include "energy_line.h"
#include "engine_state.h"
#include "host_board.h"
#include "metrology.h"

namespace {

namespace el = energy_line;
namespace cl = calibration_line;
using Bytes = std::vector<uint8_t>;

// Exact energy of a register, 1/2,048,000 J.
unsigned __int128 exact(const el::Count& c) {
  return static_cast<unsigned __int128>(c.units) * el::kUnitsPerRegister + c.remainder;
}

// A flash with power for as many commands as any test needs.
constexpr uint64_t kPowered = uint64_t{1} << 40;
// The supply's hold-up after its warning: one record (16 programs) and the erase it may need.
constexpr uint64_t kHoldUp = el::kRecordWords + 1;

class EnergyRegisters : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_state::restore();
    host_board::reset(nullptr);
    SYSCFG_DL_init();
    ER_start();
  }
  void TearDown() override { engine_state::restore(); }

  // One interval of `pairs` at P, Q (frame counts).
  static void interval(int64_t p, int64_t q, uint16_t pairs = 4000) {
    EM_Phase_Results r{};
    r.activePower = p;
    r.reactivePower = q;
    ER_addInterval(&r, pairs);
  }
};

TEST_F(EnergyRegisters, StartCountsAndATimedSaveEveryFifteenMinutes) {
  EXPECT_EQ(ER_state().starts, 1);
  for (int s = 0; s < 899; ++s) interval(-2000 * 512, 300 * 512);
  EXPECT_EQ(host_board::flashCounts().programs, 0u);
  interval(-2000 * 512, 300 * 512);  // 900 s
  EXPECT_EQ(host_board::flashCounts().programs, el::kRecordWords);
  // 2 kW for 900 s: 500 Wh; 300 var leading: 75 varh.
  EXPECT_EQ(ER_state().registers[el::kImport].units, 500'000u);
  EXPECT_EQ(ER_state().registers[el::kLeading].units, 75'000u);
  // Nothing drawn: the next timed save finds the newest record holding the registers.
  for (int s = 0; s < 900; ++s) interval(0, 0);
  EXPECT_EQ(host_board::flashCounts().programs, el::kRecordWords);
  ER_start();
  EXPECT_EQ(ER_state().registers[el::kImport].units, 500'000u);
  EXPECT_EQ(ER_state().starts, 2);
}

TEST_F(EnergyRegisters, CutsWithAndWithoutWarningAtRandomMoments) {
  std::mt19937_64 random(36);
  std::uniform_int_distribution<int64_t> power(-20000 * 512, 20000 * 512);
  std::uniform_int_distribution<int> intervals(0, 2500);
  std::uniform_int_distribution<int> commands(0, 2 * el::kRecordWords);
  el::State truth = ER_state();  // exact, of every interval since the beginning
  el::State saved = truth;       // the newest record known complete
  uint64_t erases = 0;
  int savesCut = 0;  // cuts without warning that stopped a save half-way
  for (int cut = 0; cut < 300; ++cut) {
    const uint64_t cutBefore = host_board::flashCounts().cut;
    const bool warned = cut % 2 == 0;
    // A cut without warning may come inside a save: the flash takes a few more commands.
    if (!warned) host_board::cutFlashAfter(static_cast<uint64_t>(commands(random)));
    const int n = intervals(random);
    for (int k = 0; k < n; ++k) {
      const int64_t p = power(random), q = power(random);
      const uint64_t before = host_board::flashCounts().programs;
      interval(p, q);
      el::addInterval(truth.registers, p, q, 4000);
      // A record whose last word went in is complete.
      if (host_board::flashCounts().programs - before == el::kRecordWords) saved = ER_state();
    }
    if (warned) {
      // The supply falls: warned, it holds up for one record, then the power is gone.
      host_board::cutFlashAfter(kHoldUp);
      host_board::setSupplyLow(true);
      const uint64_t before = host_board::flashCounts().programs;
      ER_checkSupply();
      ER_checkSupply();  // one save per warning
      if (host_board::flashCounts().programs - before == el::kRecordWords) saved = ER_state();
      host_board::cutFlashAfter(0);
    }
    if (!warned && host_board::flashCounts().cut != cutBefore) ++savesCut;
    // Power back: the meter starts again from its flash.
    host_board::setSupplyLow(false);
    host_board::cutFlashAfter(kPowered);
    const uint16_t starts = ER_state().starts;
    ER_start();
    const el::State& now = ER_state();
    for (int r = 0; r < el::kRegisters; ++r) {
      ASSERT_LE(exact(now.registers[r]), exact(truth.registers[r])) << "ahead, cut " << cut;
      ASSERT_GE(exact(now.registers[r]), exact(saved.registers[r])) << "a saved value lost, cut " << cut;
      if (warned) {
        ASSERT_EQ(now.registers[r], truth.registers[r]) << "lost with a warning, cut " << cut;
      }
    }
    // The start is counted in RAM and kept by the next save.
    ASSERT_EQ(now.starts, static_cast<uint16_t>(saved.starts + 1)) << cut;
    if (warned) {
      ASSERT_EQ(now.starts, static_cast<uint16_t>(starts + 1)) << cut;
    }
    // What was lost is lost: the meter goes on from what it restored.
    truth = now;
    saved = now;
    saved.starts = static_cast<uint16_t>(saved.starts - 1);
    erases = host_board::flashCounts().erases;
  }
  EXPECT_GT(erases, 2u * ac_ENERGY_LOG_SECTORS);  // the log went round its sectors
  EXPECT_GT(savesCut, 20);
}

class EnergyLine : public EnergyRegisters {
 protected:
  void SetUp() override {
    EnergyRegisters::SetUp();
    __NVIC_EnableIRQ(UART0_INT_IRQn);
    CAL_serviceLine();
    CAL_serviceLine();
    datasendflag = 0;
  }
  static void arrive(const Bytes& bytes) {
    for (uint8_t b : bytes) {
      host_board::receive(b);
      __WFE();
    }
  }
  static Bytes command(bool reset) {
    uint8_t b[16];
    const uint8_t n = el::encodeCommand(reset, b);
    return Bytes(b, b + n);
  }
  // The register replies sent since `from`.
  static std::vector<el::Reading> replies(std::size_t from = 0) {
    std::vector<el::Reading> out;
    const host_board::Record& r = host_board::record();
    for (std::size_t at = from; at + cl::kReplySize <= r.sentCount; at += cl::kReplySize) {
      el::Reading reading;
      EXPECT_TRUE(el::decodeReply(r.sent + at, &reading));
      out.push_back(reading);
    }
    return out;
  }
};

TEST_F(EnergyLine, ReadThenResetWithItsKey) {
  for (int s = 0; s < 10; ++s) interval(-3600 * 512, -360 * 512);  // 10 Wh, 1 varh lagging
  arrive(command(false));
  CAL_serviceLine();
  std::vector<el::Reading> r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].opcode, cl::kReadRegisters);
  EXPECT_EQ(r[0].status, cl::kDone);
  EXPECT_EQ(r[0].units[el::kImport], 10'000u);
  EXPECT_EQ(r[0].units[el::kLagging], 1'000u);
  EXPECT_EQ(r[0].intervals, 10u);
  EXPECT_EQ(r[0].starts, 1u);
  EXPECT_EQ(r[0].resets, 0u);

  // A reset with a wrong key, or a read's body with a reset's opcode: no reply, no change.
  Bytes wrongKey = command(true);
  wrongKey[3] ^= 1;
  const uint16_t crc = cl::crc16(wrongKey.data() + 1, static_cast<uint32_t>(wrongKey.size() - 3));
  wrongKey[wrongKey.size() - 2] = static_cast<uint8_t>(crc);
  wrongKey[wrongKey.size() - 1] = static_cast<uint8_t>(crc >> 8);
  arrive(wrongKey);
  CAL_serviceLine();
  Bytes shortReset = command(false);
  shortReset[2] = cl::kResetRegisters;
  const uint16_t crc2 = cl::crc16(shortReset.data() + 1, 2);
  shortReset[3] = static_cast<uint8_t>(crc2);
  shortReset[4] = static_cast<uint8_t>(crc2 >> 8);
  arrive(shortReset);
  CAL_serviceLine();
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_EQ(ER_state().registers[el::kImport].units, 10'000u);

  arrive(command(true));
  CAL_serviceLine();
  r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].opcode, cl::kResetRegisters);
  EXPECT_EQ(r[1].status, cl::kDone);
  EXPECT_EQ(r[1].units[el::kImport], 0u);
  EXPECT_EQ(r[1].resets, 1u);
  // Saved at once: a cut without warning right after keeps the reset.
  host_board::cutFlashAfter(0);
  host_board::cutFlashAfter(kPowered);
  ER_start();
  EXPECT_EQ(ER_state().registers[el::kImport], el::Count{});
  EXPECT_EQ(ER_state().resets, 1u);
  EXPECT_EQ(ER_state().starts, 2u);
}

}  // namespace
