// acfront-sim's command line, run as a real process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "result_frame.h"
#include "sim_ports.h"
#include "sim_process.h"

namespace {

struct BadCase {
  const char* label;
  std::vector<std::string> args;
  const char* named;  // what the error message must name
};

class BadOption : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOption, NamesItselfAndFails) {
  const sim_process::Result r = sim_process::run(GetParam().args);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find(GetParam().named), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("acfront-sim: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadOption,
    ::testing::Values(
        BadCase{"Unknown", {"--stdout", "--frobnicate"}, "--frobnicate"},
        BadCase{"Positional", {"--stdout", "extra"}, "extra"},
        BadCase{"VrmsText", {"--stdout", "--vrms", "abc"}, "--vrms"},
        BadCase{"VrmsNegative", {"--stdout", "--vrms=-1"}, "--vrms"},
        BadCase{"IrmsMissing", {"--stdout", "--irms"}, "--irms"},
        BadCase{"PhaseRange", {"--stdout", "--phase", "400"}, "--phase"},
        BadCase{"FreqZero", {"--stdout", "--freq", "0"}, "--freq"},
        BadCase{"FreqNyquist", {"--stdout", "--freq", "2000"}, "--freq"},
        BadCase{"FreqTrailing", {"--stdout", "--freq", "50Hz"}, "--freq"},
        BadCase{"HarmonicShape", {"--stdout", "--vharm", "3"}, "--vharm"},
        BadCase{"HarmonicOrder", {"--stdout", "--iharm", "1:5"}, "--iharm"},
        BadCase{"HarmonicAlias", {"--stdout", "--vharm", "41:5"}, "--vharm"},
        BadCase{"Noise", {"--stdout", "--noise", "-2"}, "--noise"},
        BadCase{"AdcOffsetRange", {"--stdout", "--adc-offset", "40000"}, "--adc-offset"},
        BadCase{"AdcOffsetText", {"--stdout", "--adc-offset", "1.5"}, "--adc-offset"},
        BadCase{"SecondsZero", {"--stdout", "--seconds", "0"}, "--seconds"},
        BadCase{"SecondsNan", {"--stdout", "--seconds", "nan"}, "--seconds"},
        BadCase{"FlagWithValue", {"--stdout", "--start=1"}, "--start"},
        BadCase{"BothSerialSides", {"--stdout", "--pty"}, "--pty"},
        BadCase{"SamplesAndSynthetic", {"--stdout", "--samples", "/dev/null", "--vrms", "230"},
                "--samples"},
        BadCase{"SamplesMissingFile", {"--stdout", "--samples", "/nonexistent/pairs.bin"},
                "/nonexistent/pairs.bin"},
        BadCase{"NameWithSlash", {"--pty", "--name", "a/b"}, "--name"},
        BadCase{"NameWithoutPty", {"--stdout", "--name", "m"}, "--name"},
        BadCase{"DropShape", {"--stdout", "--v-drop", "3"}, "--v-drop"},
        BadCase{"DropTooLong", {"--stdout", "--v-drop", "3:61"}, "--v-drop"},
        BadCase{"SpikeBeforeStart", {"--stdout", "--v-spike", "-1:300"}, "--v-spike"},
        BadCase{"SpikeVolts", {"--stdout", "--v-spike", "2:x"}, "--v-spike"},
        BadCase{"SpikeWithSamples", {"--stdout", "--samples", "/dev/null", "--v-spike", "2:300"}, "--samples"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.label); });

TEST(Help, ListsEveryOption) {
  const sim_process::Result r = sim_process::run({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char* option : {"--vrms", "--irms", "--phase", "--freq", "--vharm", "--iharm",
                             "--noise", "--vdc", "--idc", "--seed", "--v-drop", "--v-spike", "--samples", "--adc-offset",
                             "--seconds", "--frames", "--pty", "--name", "--stdout", "--start", "--fast",
                             "--tx-log", "--print-ports-dir", "--help"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(r.err.empty());
}

TEST(Help, PortsDirectoryIsTheOneOfTheEnvironment) {
  const char* saved = getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  const sim_process::Result r = sim_process::run({"--print-ports-dir"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, sim_ports::directoryFor("/run/user/4242") + "\n");
  const sim_process::Result withOther = sim_process::run({"--print-ports-dir", "--fast"});
  EXPECT_NE(withOther.exitCode, 0);
  EXPECT_NE(withOther.err.find("--print-ports-dir"), std::string::npos) << withOther.err;
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(StdoutMode, SecondsBoundTheRun) {
  const sim_process::Result r =
      sim_process::run({"--stdout", "--start", "--fast", "--seconds", "3.5"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.size(), 3u * result_frame::kSize);  // intervals end near 1 s, 2 s and 3 s
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(StdoutMode, StartByteFromStandardInput) {
  const sim_process::Result silent = sim_process::run({"--stdout", "--fast", "--seconds", "2.5"});
  EXPECT_EQ(silent.exitCode, 0);
  EXPECT_TRUE(silent.out.empty());

  const sim_process::Result started =
      sim_process::run({"--stdout", "--fast", "--seconds", "3.5"}, std::string("\x21\x22", 2));
  EXPECT_EQ(started.exitCode, 0) << started.err;
  ASSERT_GE(started.out.size(), 2u * result_frame::kSize);
  EXPECT_EQ(started.out.size() % result_frame::kSize, 0u);
  EXPECT_EQ(static_cast<uint8_t>(started.out[0]), result_frame::kHeader);
}

}  // namespace
