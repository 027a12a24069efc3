// Configuration: the load-time values, the configured values, every failure code with what
// has been written when it is returned, the coefficient table and the coefficient selection.
#include <cctype>
#include <cmath>
#include <numbers>
#include <string>

#include "engine_fixture.h"

namespace {

constexpr _iq30 G0 = -994121794;
constexpr _iq30 G1 = -994090471;
constexpr _iq30 G50 = -992556732;
constexpr _iq30 G99 = -991025174;
constexpr _iq30 G100 = -990993941;

using Configuration = EngineTest;

TEST_F(Configuration, LoadTimeValues) {
  EXPECT_EQ(emAlgorithmConfig.mainNomFreq, 50);
  EXPECT_EQ(emAlgorithmConfig.freqSampling, 4000);
  EXPECT_EQ(emAlgorithmConfig.reactPowIIRMinFreq, 4900);
  EXPECT_EQ(emAlgorithmConfig.reactPowIIRShift, 1);
  EXPECT_EQ(emAlgorithmConfig.reactPowIIRLength, 101);
  EXPECT_EQ(emAlgorithmConfig.reactPowIIRTable, G_CONSTANT);
  EXPECT_EQ(emAlgorithmConfig.residualPowerCutoff, 0);
  EXPECT_EQ(g_emPhaseCalibration[0].voltageSF, 0x00B30BE0u);
  EXPECT_EQ(g_emPhaseCalibration[0].currentSF, 0x000D4951u);
  EXPECT_EQ(g_emPhaseCalibration[0].activePowerSF, 0x251CC100u);
  EXPECT_EQ(g_emPhaseCalibration[0].reactivePowerSF, 0x251CC100u);
  EXPECT_EQ(emPhaseConfiguration[0].currentSensor, EM_Phase_Sensor_Shunt);
  EXPECT_EQ(emPhaseConfiguration[0].phaseResultsSupported, 0x0FFF);
  EXPECT_EQ(emPhaseConfiguration[0].phaseCalibPtr, &g_emPhaseCalibration[0]);
  EXPECT_EQ(emPhaseConfiguration[0].voltageSamplePtr, nullptr);
  EXPECT_EQ(emMeterConfig.phaseConfigPtr, emPhaseConfiguration);
  EXPECT_EQ(emMeterConfig.phaseLength, 1);
  EXPECT_EQ(emSystemConfig.pulseArray, emPulseSetting);
  EXPECT_EQ(emSystemConfig.indPhaseMeterConstant, 0x00000218711A0000ull);
  EXPECT_EQ(emSystemConfig.totalPhasePulseDuration, 20);
  EXPECT_EQ(gEmSWConfig.algorithmConfig, &emAlgorithmConfig);
  EXPECT_EQ(gEmSWConfig.meterConfig, &emMeterConfig);
  EXPECT_EQ(gEmSWConfig.systemConfig, &emSystemConfig);
  EXPECT_EQ(emPhaseResult[0].phaseID, EM_Phase_A);
  EXPECT_EQ(emPhaseResult[0].frequency, 0);
  EXPECT_EQ(gEmSWResult.phaseResults, emPhaseResult);
  EXPECT_EQ(gEmSWResult.phaseBGResults, emPhaseBackground);
  EXPECT_EQ(gEmSWResult.phaseMetrologyPing[0], &emMetrologyPing[0]);
  EXPECT_EQ(gEmSWResult.phaseMetrologyPong[0], &emMetrologyPong[0]);
  EXPECT_EQ(gEmSWResult.emTotalResult, &emTotalResult);
  EXPECT_EQ(gEmSWResult.phaseResultsSupportedLen, 1);
  EXPECT_EQ(HAL_ADC_minFreqCount, 14628);
  EXPECT_EQ(HAL_ADC_maxFreqCount, 25600);
  EXPECT_EQ(EMSWLIB_EM_HAL_ADC_minFreqCount, &HAL_ADC_minFreqCount);
  EXPECT_EQ(EMSWLIB_EM_HAL_ADC_maxFreqCount, &HAL_ADC_maxFreqCount);
  EXPECT_EQ(emMetrologyPing[0].reactPowGConst, 0);
  EXPECT_EQ(V_dc_estimate, 0);
  EXPECT_EQ(datasendflag, 0);
}

TEST_F(Configuration, CoefficientTableMatchesItsFormula) {
  for (int i = 0; i < 101; ++i) {
    const double f = 49.0 + 0.02 * i;
    const double w = 2.0 * std::numbers::pi * f / 4000.0;
    const double g = std::trunc((std::sin(w) - 1.0) / std::cos(w) * 1073741824.0);
    EXPECT_EQ(G_CONSTANT[i], static_cast<_iq30>(g)) << "entry " << i;
  }
  EXPECT_EQ(G_CONSTANT[0], G0);
  EXPECT_EQ(G_CONSTANT[1], G1);
  EXPECT_EQ(G_CONSTANT[50], G50);
  EXPECT_EQ(G_CONSTANT[99], G99);
  EXPECT_EQ(G_CONSTANT[100], G100);
}

// The values written by one configuration run, for comparison against expectations.
struct Written {
  uint16_t frequency;
  _iq30 gPing, gPong;
  _iq30 oneDivSCPing, oneDivSCPong;
  uint16_t prevSampleCountPing, prevSampleCountPong;
  _iq29 sqrtTwo;
  _iq30 energy;
  bool operator==(const Written&) const = default;
};

Written written() {
  return {emPhaseResult[0].frequency,     emMetrologyPing[0].reactPowGConst, emMetrologyPong[0].reactPowGConst,
          emMetrologyPing[0].oneDivSC,    emMetrologyPong[0].oneDivSC,       emMetrologyPing[0].prevSampleCount,
          emMetrologyPong[0].prevSampleCount, emAlgorithmConfig.sqrtTwoConst, emAlgorithmConfig.energyCalcConst};
}

void PrintTo(const Written& w, std::ostream* os) {
  *os << "{f " << w.frequency << ", G " << w.gPing << "/" << w.gPong << ", 1/SC " << w.oneDivSCPing << "/"
      << w.oneDivSCPong << ", prevSC " << w.prevSampleCountPing << "/" << w.prevSampleCountPong << ", sqrt2 "
      << w.sqrtTwo << ", energy " << w.energy << "}";
}

struct ConfigCase {
  const char* name;
  void (*change)();
  EM_message_code code;
  Written expected;
};

constexpr _iq29 kSqrt2 = 759250125;

const ConfigCase kConfigCases[] = {
    {"defaults at 4096", [] { emAlgorithmConfig.freqSampling = 4096; }, EM_message_code_no_error,
     {5000, G50, G50, 262143, 0, 4096, 0, kSqrt2, 72}},
    {"defaults at 4000", [] {}, EM_message_code_no_error,
     {5000, G50, G50, 268435, 0, 4000, 0, kSqrt2, 74}},
    {"empty table", [] { emAlgorithmConfig.freqSampling = 4096; emAlgorithmConfig.reactPowIIRLength = 0; },
     EM_message_code_no_error, {0, 0, 0, 262143, 0, 4096, 0, kSqrt2, 72}},
    {"table missing", [] { emAlgorithmConfig.reactPowIIRTable = nullptr; }, EM_message_code_reactPowLength_error,
     {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"sampling rate 0", [] { emAlgorithmConfig.freqSampling = 0; }, EM_message_code_samplingFrequency_error,
     {5000, G50, G50, 0, 0, 0, 0, 0, 0}},
    {"no phases", [] { emAlgorithmConfig.freqSampling = 4096; emMeterConfig.phaseLength = 0; },
     EM_message_code_phaseLength_error, {0, 0, 0, 0, 0, 0, 0, kSqrt2, 72}},
    {"phase configuration missing", [] { emAlgorithmConfig.freqSampling = 4096; emMeterConfig.phaseConfigPtr = nullptr; },
     EM_message_code_phaseConfig_error, {5000, G50, G50, 262143, 0, 4096, 0, kSqrt2, 72}},
    {"nominal 49 Hz", [] { emAlgorithmConfig.mainNomFreq = 49; }, EM_message_code_no_error,
     {4900, G0, G0, 268435, 0, 4000, 0, kSqrt2, 74}},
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

TEST_F(Configuration, CoefficientSelectionOnTheDefaultGrid) {
  const SelectionCase cases[] = {
      {0, G0},     {4899, G0},   {4900, G0},    {4901, G0},    {4902, G1},
      {4903, G1},  {5000, G50},  {5098, G99},   {5100, G100},  {5101, G100},
      {4800, G0},  {5200, G100}, {32767, G100}, {37668, G100}, {65535, G100},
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
