// Configuration: the load-time values, the configured values, every failure code with what
// has been written when it is returned, the coefficient table and the coefficient selection.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string>

#include "engine_fixture.h"

namespace {

// The coefficients of 49.00, 49.02, 50.00, 50.98 and 51.00 Hz (entries 200, 201, 250, 299,
// 300), and those of the ends of the grid, 45.00 and 65.00 Hz.
constexpr _iq30 G0 = -994121794;
constexpr _iq30 G1 = -994090471;
constexpr _iq30 G50 = -992556732;
constexpr _iq30 G99 = -991025174;
constexpr _iq30 G100 = -990993941;
constexpr _iq30 G45Hz = -1000404889;
constexpr _iq30 G65Hz = -969349507;

_iq30 entry(uint16_t index) { return EM_reactPowTableEntry(&G_CONSTANT, index); }

using Configuration = EngineTest;

TEST_F(Configuration, LoadTimeValues) {
  EXPECT_EQ(emAlgorithmConfig.mainNomFreq, 50);
  EXPECT_EQ(emAlgorithmConfig.freqSampling, 4000);
  EXPECT_EQ(emAlgorithmConfig.reactPowIIRMinFreq, 4500);
  EXPECT_EQ(emAlgorithmConfig.reactPowIIRShift, 1);
  EXPECT_EQ(emAlgorithmConfig.reactPowIIRLength, 1001);
  EXPECT_EQ(emAlgorithmConfig.reactPowIIRTable, &G_CONSTANT);
  EXPECT_EQ(emAlgorithmConfig.residualPowerCutoff, 0);
  EXPECT_EQ(g_emPhaseCalibration[0].voltageSF, 0x00B30BE0u);
  EXPECT_EQ(g_emPhaseCalibration[0].currentSF, 0x000D4951u);
  EXPECT_EQ(g_emPhaseCalibration[0].activePowerSF, 0x251CC100u);
  EXPECT_EQ(g_emPhaseCalibration[0].reactivePowerSF, 0x251CC100u);
  EXPECT_EQ(emPhaseConfiguration[0].currentSensor, EM_Phase_Sensor_Shunt);
  EXPECT_EQ(emPhaseConfiguration[0].phaseResultsSupported, 0x0FFF);
  EXPECT_EQ(emPhaseConfiguration[0].phaseCalibPtr, &g_emPhaseCalibration[0]);
  EXPECT_EQ(emPhaseConfiguration[0].voltageSamplePtr, &phAVSamples[0]);
  EXPECT_EQ(emPhaseConfiguration[0].currentSamplePtr, &phAISamples[0]);
  EXPECT_EQ(emMeterConfig.phaseConfigPtr, emPhaseConfiguration);
  EXPECT_EQ(emMeterConfig.phaseLength, 1);
  EXPECT_EQ(gEmSWConfig.algorithmConfig, &emAlgorithmConfig);
  EXPECT_EQ(gEmSWConfig.meterConfig, &emMeterConfig);
  EXPECT_EQ(emPhaseResult[0].phaseID, EM_Phase_A);
  EXPECT_EQ(emPhaseResult[0].frequency, 0);
  EXPECT_EQ(gEmSWResult.phaseResults, emPhaseResult);
  EXPECT_EQ(gEmSWResult.phaseBGResults, emPhaseBackground);
  EXPECT_EQ(gEmSWResult.phaseMetrologyPing[0], &emMetrologyPing[0]);
  EXPECT_EQ(gEmSWResult.phaseMetrologyPong[0], &emMetrologyPong[0]);
  EXPECT_EQ(HAL_ADC_minFreqCount, 14628);
  EXPECT_EQ(HAL_ADC_maxFreqCount, 25600);
  EXPECT_EQ(EMSWLIB_EM_HAL_ADC_minFreqCount, &HAL_ADC_minFreqCount);
  EXPECT_EQ(EMSWLIB_EM_HAL_ADC_maxFreqCount, &HAL_ADC_maxFreqCount);
  EXPECT_EQ(emMetrologyPing[0].reactPowGConst, 0);
  EXPECT_EQ(V_dc_estimate, 0);
  EXPECT_EQ(datasendflag, 0);
}

// Every entry against the formula in long double: entry i belongs to 45.00 + 0.02 i Hz.
// Long double evaluates the value (below 2^30 in magnitude) to about 1e-9 of a unit; no
// entry lies closer than 4e-4 of a unit to an integer (the closest is checked here too), so
// the truncation is never in doubt, and double, good to about 1e-6, gives the same entries.
TEST_F(Configuration, CoefficientTableMatchesItsFormula) {
  long double closest = 1.0L;
  for (uint16_t i = 0; i < 1001; ++i) {
    const long double w = 2.0L * std::numbers::pi_v<long double> * (4500 + 2 * i) / 400000.0L;
    const long double g = (std::sin(w) - 1.0L) / std::cos(w) * 1073741824.0L;
    closest = std::min(closest, std::fabs(g - std::nearbyint(g)));
    EXPECT_EQ(entry(i), static_cast<_iq30>(std::trunc(g))) << "entry " << i;
    const double wd = 2.0 * std::numbers::pi * (45.0 + 0.02 * i) / 4000.0;
    EXPECT_EQ(entry(i), static_cast<_iq30>(std::trunc((std::sin(wd) - 1.0) / std::cos(wd) * 1073741824.0)))
        << "entry " << i << " in double";
  }
  EXPECT_GT(closest, 1e-4L);
  EXPECT_EQ(entry(0), G45Hz);
  EXPECT_EQ(entry(1000), G65Hz);
}

// 49.00 to 51.00 Hz keep the coefficients they had when the table covered only that range,
// so every interval there gives the same results bit for bit.
TEST_F(Configuration, CoefficientsOf49To51HzAreUnchanged) {
  for (uint16_t i = 0; i <= 100; ++i) {
    const double f = 49.0 + 0.02 * i;
    const double w = 2.0 * std::numbers::pi * f / 4000.0;
    const double g = std::trunc((std::sin(w) - 1.0) / std::cos(w) * 1073741824.0);
    EXPECT_EQ(entry(static_cast<uint16_t>(200 + i)), static_cast<_iq30>(g)) << "entry " << 200 + i;
  }
  EXPECT_EQ(entry(200), G0);
  EXPECT_EQ(entry(201), G1);
  EXPECT_EQ(entry(250), G50);
  EXPECT_EQ(entry(299), G99);
  EXPECT_EQ(entry(300), G100);
}

// The compact form against a plain table of the same entries, on a small hand-made table:
// anchors every 4 entries, second differences -1..+2 (bias -1), an index on each anchor and
// on each step between them.
TEST_F(Configuration, CompactTableReadsBackEveryEntry) {
  const _iq30 plain[10] = {-1000, -990, -979, -969, -960, -950, -941, -933, -924, -914};
  // Steps 10 11 10 9 10 9 8 9 10; second differences +1 -1 -1 +1 -1 -1 +1 +1.
  const _iq30 anchors[3] = {-1000, -960, -924};
  const uint16_t steps[3] = {10, 10, 10};
  auto code = [](int d, int n) { return static_cast<uint8_t>((d + 1) << (2 * n)); };
  const uint8_t codes[3] = {
      static_cast<uint8_t>(code(1, 0) | code(-1, 1) | code(-1, 2) | code(1, 3)),
      static_cast<uint8_t>(code(-1, 0) | code(-1, 1) | code(1, 2) | code(1, 3)),
      0,
  };
  const EM_ReactPow_Table table = {anchors, steps, codes, 2, -1};
  for (uint16_t i = 0; i < 10; ++i) EXPECT_EQ(EM_reactPowTableEntry(&table, i), plain[i]) << "entry " << i;
}

// The values written by one configuration run, for comparison against expectations.
struct Written {
  uint16_t frequency;
  _iq30 gPing, gPong;
  _iq30 oneDivSCPing, oneDivSCPong;
  uint16_t prevSampleCountPing, prevSampleCountPong;
  bool operator==(const Written&) const = default;
};

Written written() {
  return {emPhaseResult[0].frequency,     emMetrologyPing[0].reactPowGConst, emMetrologyPong[0].reactPowGConst,
          emMetrologyPing[0].oneDivSC,    emMetrologyPong[0].oneDivSC,       emMetrologyPing[0].prevSampleCount,
          emMetrologyPong[0].prevSampleCount};
}

void PrintTo(const Written& w, std::ostream* os) {
  *os << "{f " << w.frequency << ", G " << w.gPing << "/" << w.gPong << ", 1/SC " << w.oneDivSCPing << "/"
      << w.oneDivSCPong << ", prevSC " << w.prevSampleCountPing << "/" << w.prevSampleCountPong << "}";
}

struct ConfigCase {
  const char* name;
  void (*change)();
  EM_message_code code;
  Written expected;
};

const ConfigCase kConfigCases[] = {
    {"defaults at 4096", [] { emAlgorithmConfig.freqSampling = 4096; }, EM_message_code_no_error,
     {5000, G50, G50, 262143, 0, 4096, 0}},
    {"defaults at 4000", [] {}, EM_message_code_no_error,
     {5000, G50, G50, 268435, 0, 4000, 0}},
    {"empty table", [] { emAlgorithmConfig.freqSampling = 4096; emAlgorithmConfig.reactPowIIRLength = 0; },
     EM_message_code_no_error, {0, 0, 0, 262143, 0, 4096, 0}},
    {"table missing", [] { emAlgorithmConfig.reactPowIIRTable = nullptr; }, EM_message_code_reactPowLength_error,
     {0, 0, 0, 0, 0, 0, 0}},
    {"sampling rate 0", [] { emAlgorithmConfig.freqSampling = 0; }, EM_message_code_samplingFrequency_error,
     {5000, G50, G50, 0, 0, 0, 0}},
    {"no phases", [] { emAlgorithmConfig.freqSampling = 4096; emMeterConfig.phaseLength = 0; },
     EM_message_code_phaseLength_error, {0, 0, 0, 0, 0, 0, 0}},
    {"phase configuration missing", [] { emAlgorithmConfig.freqSampling = 4096; emMeterConfig.phaseConfigPtr = nullptr; },
     EM_message_code_phaseConfig_error, {5000, G50, G50, 262143, 0, 4096, 0}},
    {"nominal 49 Hz", [] { emAlgorithmConfig.mainNomFreq = 49; }, EM_message_code_no_error,
     {4900, G0, G0, 268435, 0, 4000, 0}},
};

class ConfigurationCases : public EngineTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigurationCases, ReturnsCodeAndWritesExactly) {
  const ConfigCase& c = GetParam();
  c.change();
  EXPECT_EQ(EM_configureEnergyMeasurement(&gEmSWConfig, &gEmSWResult), c.code);
  EXPECT_EQ(written(), c.expected);
  // Configuration never touches the period state or the accumulators.
  for (const EM_Metrology* m : {&emMetrologyPing[0], &emMetrologyPong[0]}) {
    EXPECT_EQ(m->prevMainPeriod, 0u);
    EXPECT_EQ(m->mainPeriod, 0u);
    EXPECT_EQ(m->sampleCount, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ConfigurationCases, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

struct SelectionCase {
  uint16_t frequency;
  _iq30 expected;
};

// Index (f - 4500) >> 1, clamped to the table: below 45.00 Hz (no frequency: 0) the first
// entry, from 65.00 Hz up the last; a difference of 32768 or more turns negative and is
// clamped like any other index beyond the table.
TEST_F(Configuration, CoefficientSelectionOnTheDefaultGrid) {
  const SelectionCase cases[] = {
      {0, G45Hz},      {4499, G45Hz},   {4500, G45Hz},    {4501, G45Hz},    {4502, entry(1)},
      {4899, entry(199)}, {4900, G0},   {4901, G0},       {4902, G1},       {4903, G1},
      {5000, G50},     {5098, G99},     {5100, G100},     {5101, G100},     {5102, entry(301)},
      {6000, entry(750)}, {6498, entry(999)}, {6500, G65Hz}, {6501, G65Hz}, {7000, G65Hz},
      {32767, G65Hz},  {37268, G65Hz},  {65535, G65Hz},
  };
  for (const auto& c : cases) {
    EM_Metrology metro{};
    EM_Phase_Results result{};
    result.frequency = c.frequency;
    EM_updateReactPowConst(&metro, &result, &emAlgorithmConfig);
    EXPECT_EQ(metro.reactPowGConst, c.expected) << "f " << c.frequency;
  }
}

TEST_F(Configuration, CoefficientKeptWhileThePeriodStands) {
  EM_Phase_Results result{};
  result.frequency = 5100;

  EM_Metrology same{};
  same.mainPeriod = 20480;
  same.prevMainPeriod = 20480;
  same.reactPowGConst = G50;
  EM_updateReactPowConst(&same, &result, &emAlgorithmConfig);
  EXPECT_EQ(same.reactPowGConst, G50);
  EXPECT_EQ(same.prevMainPeriod, 20480u);

  EM_Metrology moved{};
  moved.mainPeriod = 20480;
  moved.prevMainPeriod = 20479;
  moved.reactPowGConst = G50;
  EM_updateReactPowConst(&moved, &result, &emAlgorithmConfig);
  EXPECT_EQ(moved.reactPowGConst, G100);
  EXPECT_EQ(moved.prevMainPeriod, 20480u);
}

TEST_F(Configuration, EmptyTableLeavesTheCoefficient) {
  emAlgorithmConfig.reactPowIIRLength = 0;
  EM_Phase_Results result{};
  result.frequency = 5000;
  EM_Metrology metro{};
  metro.mainPeriod = 20000;
  metro.reactPowGConst = G1;
  EM_updateReactPowConst(&metro, &result, &emAlgorithmConfig);
  EXPECT_EQ(metro.reactPowGConst, G1);
  EXPECT_EQ(metro.prevMainPeriod, 20000u);
}

}  // namespace
