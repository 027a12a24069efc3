// The record log over the two calibration sectors, on the simulated board's flash controller:
// its wear, and the calibration commands cut by a power loss before and after every erase
// and every word programmed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "board_config.h"
#include "calibration.h"
#include "calibration_line.h"
#include "cmsis_core.h"
#include "engine_state.h"
#include "flashLog.h"
#include "host_board.h"
#include "metrology.h"
#include "user_config.h"

namespace {

namespace cl = calibration_line;

constexpr uint32_t kSectorWords = DL_FLASHCTL_SECTOR_SIZE / 4;
constexpr uint32_t kAreaWords = 2 * kSectorWords;
constexpr uint32_t kSlotsPerSector = kSectorWords / cl::kRecordWords;
using Area = std::array<uint32_t, kAreaWords>;

constexpr cl::Constants kBuiltIn{EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF,
                                 EM_CAL_REACTIVE_POWER_SF, EM_CAL_PHASE_CORRECTION};
constexpr cl::Constants kCalibrated{0x00AF8A93, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682};

const flash_log::Log kLog{ac_CALSECTOR, cl::kRecordWords};

cl::Constants inUse() {
  const EM_Phase_Calibration& c = g_emPhaseCalibration[0];
  return {c.voltageSF, c.currentSF, c.activePowerSF, c.reactivePowerSF, c.phaseCorrection};
}

Area saved() {
  Area a{};
  std::copy(ac_CALSECTOR, ac_CALSECTOR + kAreaWords, a.begin());
  return a;
}

// Power off and on with the flash holding `flash`: the board and the engine start anew, the
// meter takes its constants from the log.
void powerUp(const Area& flash) {
  engine_state::restore();
  host_board::reset(nullptr);
  std::copy(flash.begin(), flash.end(), ac_CALSECTOR);
  SYSCFG_DL_init();
  __NVIC_EnableIRQ(UART0_INT_IRQn);
  CAL_applyStoredRecord();
  CAL_serviceLine();
  CAL_serviceLine();
}

void send(cl::Opcode op, const cl::Constants* c = nullptr) {
  uint8_t b[cl::kMaxCommandSize];
  const uint8_t n = cl::encodeCommand(op, c, b);
  for (uint8_t k = 0; k < n; ++k) {
    host_board::receive(b[k]);
    __WFE();
  }
  CAL_serviceLine();
}

uint64_t commands() { return host_board::flashCounts().erases + host_board::flashCounts().programs; }

class FlashLog : public ::testing::Test {
 protected:
  void SetUp() override { powerUp(erasedArea()); }
  // No frame is left held for the next case, and the board lets go of any sector file.
  void TearDown() override {
    CAL_serviceLine();
    CAL_serviceLine();
    host_board::reset(nullptr);
    engine_state::restore();
  }
  static Area erasedArea() {
    Area a;
    a.fill(0xFFFFFFFFu);
    return a;
  }
};

cl::Constants numbered(uint32_t n) {
  cl::Constants c = kCalibrated;
  c.voltageSF += n;
  return c;
}

// Every write takes the next slot; the sectors alternate, each erased only when the other
// holds the newest record: after the first fill of both, one erase per kSlotsPerSector writes.
TEST_F(FlashLog, WearOneEraseForEverySectorOfWrites) {
  constexpr uint32_t kWrites = 7 * kSlotsPerSector + 5;
  for (uint32_t n = 1; n <= kWrites; ++n) {
    uint32_t words[cl::kRecordWords];
    cl::encodeRecord(numbered(n), 0, words);
    const uint32_t* last = flash_log::newest(kLog);
    const bool newestInFirst = last != nullptr && last < ac_CALSECTOR + kSectorWords;
    const uint64_t erasesBefore = host_board::flashCounts().erases;
    ASSERT_TRUE(flash_log::append(kLog, last, words)) << n;
    const uint32_t* now = flash_log::newest(kLog);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now[1], n);
    cl::Constants c;
    uint32_t counter = 0;
    ASSERT_TRUE(cl::decodeRecord(now, &c, &counter));
    EXPECT_EQ(c, numbered(n));
    EXPECT_EQ(static_cast<uint32_t>(now - ac_CALSECTOR), ((n - 1) % (2 * kSlotsPerSector)) * cl::kRecordWords);
    if (host_board::flashCounts().erases != erasesBefore) {
      // The sector erased is the one that did not hold the newest record.
      EXPECT_EQ(now < ac_CALSECTOR + kSectorWords, !newestInFirst) << n;
    }
  }
  const uint32_t switches = (kWrites - 1) / kSlotsPerSector;
  EXPECT_EQ(host_board::flashCounts().erases, switches - 1);
  EXPECT_EQ(host_board::flashCounts().programs, kWrites * cl::kRecordWords);
  EXPECT_EQ(host_board::flashCounts().refused, 0u);
}

// The newest record whose seal holds wins, in either sector; a damaged newer one, or a slot
// programmed only in part, leaves the one before.
TEST_F(FlashLog, NewestValidRecordWins) {
  EXPECT_EQ(flash_log::newest(kLog), nullptr);
  uint32_t words[cl::kRecordWords];
  cl::encodeRecord(numbered(1), 9, words);
  std::copy(words, words + cl::kRecordWords, ac_CALSECTOR + kSectorWords + 3 * cl::kRecordWords);
  cl::encodeRecord(numbered(2), 4, words);
  std::copy(words, words + cl::kRecordWords, ac_CALSECTOR);
  ASSERT_NE(flash_log::newest(kLog), nullptr);
  EXPECT_EQ(flash_log::newest(kLog)[1], 9u);
  CAL_applyStoredRecord();
  EXPECT_EQ(inUse(), numbered(1));
  // A newer record cut before its seal.
  cl::encodeRecord(numbered(3), 10, words);
  std::copy(words, words + cl::kRecordWords - 1, ac_CALSECTOR + kSectorWords + 4 * cl::kRecordWords);
  EXPECT_EQ(flash_log::newest(kLog)[1], 9u);
  // The next append goes after the part-programmed slot.
  cl::encodeRecord(numbered(4), 0, words);
  ASSERT_TRUE(flash_log::append(kLog, flash_log::newest(kLog), words));
  EXPECT_EQ(flash_log::newest(kLog), ac_CALSECTOR + kSectorWords + 5 * cl::kRecordWords);
  EXPECT_EQ(flash_log::newest(kLog)[1], 10u);
  EXPECT_EQ(host_board::flashCounts().erases, 0u);
}

// What the meter may run on after a command cut at any point: the constants before it or
// those it sets.
struct Step {
  enum Kind { kWrite, kReset } kind;
  cl::Constants constants;
};

// A history of writes, repeats and resets long enough to fill both sectors and erase each;
// every command of it is cut after 0, 1, ... flash commands (before and after each erase and
// each word), the meter restarted on what the flash then holds, and the history carried on
// from the uncut command.
TEST_F(FlashLog, EveryCutLeavesTheOldConstantsOrTheNew) {
  std::vector<Step> history;
  for (uint32_t n = 1; n <= 2 * kSlotsPerSector + 12; ++n) {
    history.push_back({Step::kWrite, numbered(n)});
    if (n == 5 || n == 40) history.push_back({Step::kWrite, numbered(n)});  // unchanged
    if (n == 7 || n == 50) history.push_back({Step::kReset, {}});
    if (n == 8) history.push_back({Step::kReset, {}});  // already on the built-in constants
  }
  Area flash = erasedArea();
  cl::Constants expected = kBuiltIn;
  uint64_t cuts = 0, erasesCut = 0;
  for (std::size_t k = 0; k < history.size(); ++k) {
    const Step& step = history[k];
    const cl::Constants after = step.kind == Step::kWrite ? step.constants : kBuiltIn;
    // The uncut command: how many flash commands it takes, and the flash it leaves.
    powerUp(flash);
    ASSERT_EQ(inUse(), expected) << "command " << k;
    const uint64_t before = commands();
    const uint64_t erasesBefore = host_board::flashCounts().erases;
    if (step.kind == Step::kWrite) {
      send(cl::kWrite, &step.constants);
    } else {
      send(cl::kReset);
    }
    const uint64_t needed = commands() - before;
    const bool erases = host_board::flashCounts().erases != erasesBefore;
    ASSERT_EQ(inUse(), after);
    if (step.kind == Step::kWrite && step.constants == expected) {
      EXPECT_EQ(needed, 0u) << "command " << k;
    }
    const Area done = saved();
    for (uint64_t cutAfter = 0; cutAfter < needed; ++cutAfter) {
      powerUp(flash);
      host_board::cutFlashAfter(cutAfter);
      if (step.kind == Step::kWrite) {
        send(cl::kWrite, &step.constants);
      } else {
        send(cl::kReset);
      }
      EXPECT_EQ(host_board::flashCounts().cut, 1u);
      const Area left = saved();
      powerUp(left);
      const cl::Constants c = inUse();
      EXPECT_TRUE(c == expected || c == after) << "command " << k << " cut after " << cutAfter << " flash commands";
      // A cut before the last word leaves the record before.
      EXPECT_EQ(c, expected) << "command " << k << " cut after " << cutAfter;
      // And the meter writes on from there.
      if (step.kind == Step::kWrite) {
        send(cl::kWrite, &step.constants);
      } else {
        send(cl::kReset);
      }
      EXPECT_EQ(inUse(), after) << "command " << k << " written after a cut after " << cutAfter;
      ++cuts;
      if (erases) ++erasesCut;
    }
    flash = done;
    expected = after;
  }
  EXPECT_GT(cuts, 70u * cl::kRecordWords);
  EXPECT_GT(erasesCut, 0u);
}

// A file of one sector, an older board's: its record stays in use, the file grows to two
// sectors, and the next write goes into the log.
TEST_F(FlashLog, SectorFileOfAnOlderBoard) {
  char dir[] = "/tmp/flashlogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/sector.bin";
  std::vector<uint32_t> sector(kSectorWords, 0xFFFFFFFFu);
  cl::encodeRecord(kCalibrated, 3, sector.data());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(sector.data(), 4, sector.size(), f);
  std::fclose(f);

  engine_state::restore();
  host_board::reset(nullptr);
  std::string error;
  ASSERT_TRUE(host_board::keepFlashIn(path.c_str(), error)) << error;
  SYSCFG_DL_init();
  __NVIC_EnableIRQ(UART0_INT_IRQn);
  CAL_applyStoredRecord();
  EXPECT_EQ(inUse(), kCalibrated);
  send(cl::kWrite, &kBuiltIn);
  EXPECT_EQ(inUse(), kBuiltIn);
  host_board::reset(nullptr);
  ASSERT_TRUE(host_board::keepFlashIn(path.c_str(), error)) << error;
  const uint32_t* last = flash_log::newest(kLog);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last[1], 4u);
  EXPECT_EQ(last, ac_CALSECTOR + cl::kRecordWords);
  host_board::reset(nullptr);
  f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(std::ftell(f), static_cast<long>(2 * DL_FLASHCTL_SECTOR_SIZE));
  std::fclose(f);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
