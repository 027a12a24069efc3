// accal against acfront-sim on a real pty: a board with gain and phase errors is calibrated at
// power factor 1 and at 60 degrees, then read across the current range, restarted, and reset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "result_frame.h"
#include "sim_ports.h"
#include "sim_process.h"

namespace {

namespace rf = result_frame;

struct AccalRun {
  int exitCode = -1;
  std::string output;  // standard output and error
};

// accal with `args`, in the environment of the simulated meters of this test; `onOutput`, when
// given, sees the output so far after every read of it.
AccalRun accal(const std::vector<std::string>& args, const std::string& runtimeDir,
               const std::function<void(const std::string&)>& onOutput = {}) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv{const_cast<char*>(ACCAL)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ACCAL, argv.data());
    _exit(127);
  }
  close(out[1]);
  AccalRun r;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    r.output.append(buf, static_cast<std::size_t>(n));
    if (onOutput) onOutput(r.output);
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const std::vector<std::string> kBoardErrors = {"--v-gain-error", "2", "--i-gain-error", "-3", "--i-phase-error", "0.6"};

std::string text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

struct Mean {
  double v = 0, i = 0, p = 0, q = 0, s = 0;
};

class Accal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sim_process::tempDir();
    ASSERT_FALSE(dir_.empty());
    flash_ = dir_ + "/sector.bin";
  }
  void TearDown() override { stopMeter(); }

  // acfront-sim on a pty under the name "bench", with the board's errors and the sector file.
  void startMeter(double amps, double degrees) {
    stopMeter();
    std::vector<std::string> args = {"--fast", "--name", "bench", "--flash", flash_, "--irms", text(amps), "--phase",
                                     text(degrees)};
    args.insert(args.end(), board_.begin(), board_.end());
    args.insert(args.end(), meterExtra_.begin(), meterExtra_.end());
    meter_ = sim_process::start(args, {"XDG_RUNTIME_DIR=" + dir_}, meterOut_);
    ASSERT_GT(meter_, 0);
    const std::string ports = sim_ports::directoryFor(dir_);
    ASSERT_TRUE(sim_process::waitFor([&] { return sim_ports::resolve("bench", ports).state == sim_ports::State::Live; }));
  }
  void stopMeter() {
    if (meter_ <= 0) return;
    kill(meter_, SIGTERM);
    EXPECT_EQ(sim_process::waitExit(meter_), 0);
    close(meterOut_);
    meter_ = -1;
  }

  // Frames of a board with the errors and the sector file, on standard output: `seconds`
  // of simulated time, the first `skip` intervals (filters settling) left out.
  std::vector<rf::Values> frames(double amps, double degrees, bool withFlash = true, const char* seconds = "26",
                                 std::size_t skip = 20) {
    std::vector<std::string> args = {"--stdout", "--start", "--fast", "--seconds", seconds, "--irms", text(amps),
                                     "--phase", text(degrees)};
    args.insert(args.end(), board_.begin(), board_.end());
    if (withFlash) {
      args.push_back("--flash");
      args.push_back(flash_);
    }
    const sim_process::Result r = sim_process::run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<rf::Values> out;
    for (std::size_t at = 0; at + rf::kSize <= r.out.size(); at += rf::kSize) {
      const auto* f = reinterpret_cast<const uint8_t*>(r.out.data() + at);
      EXPECT_EQ(f[0], rf::kHeader);
      if (at / rf::kSize >= skip) out.push_back(rf::decode(f));
    }
    return out;
  }

  static Mean mean(const std::vector<rf::Values>& fs) {
    Mean m;
    for (const rf::Values& f : fs) {
      m.v += f.VRMS / 16384.0;
      m.i += f.IRMS / 16384.0;
      m.p += f.activePower / 512.0;
      m.q += f.reactivePower / 512.0;
      m.s += f.apparentPower / 512.0;
    }
    const double n = static_cast<double>(fs.size());
    return {m.v / n, m.i / n, m.p / n, m.q / n, m.s / n};
  }

  AccalRun calibrate(const std::string& reference, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"sim:bench", "--reference", reference, "--intervals", "8"};
    args.insert(args.end(), extra.begin(), extra.end());
    return accal(args, dir_);
  }

  // Both steps in one run: accal waits for each load in turn, which the test applies by
  // restarting the simulated meter at it (same name, same sector file) when accal asks.
  AccalRun calibrateBoth(const std::vector<std::string>& extra = {}, const std::string& second = "230,5,60") {
    std::vector<std::string> args = {"sim:bench", "--reference", "230,5,0", "--reference", second, "--intervals", "8",
                                     "--wait", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::size_t handled = 0;
    return accal(args, dir_, [&](const std::string& out) {
      for (std::size_t at; (at = out.find("apply the load of ", handled)) != std::string::npos;) {
        const std::size_t end = out.find('\n', at);
        if (end == std::string::npos) return;
        handled = end;
        const std::string load = out.substr(at, end - at);
        startMeter(5.0, load.find(" 60 degrees") != std::string::npos ? 60.0 : 0.0);
      }
    });
  }

  static std::vector<std::string> board(double vPct, double iPct, double degrees) {
    return {"--v-gain-error", text(vPct), "--i-gain-error", text(iPct), "--i-phase-error", text(degrees)};
  }

  // At 5 A, 0 and 60 degrees, read from the sector file afterwards: V, I, P, Q, S within 0.05 %.
  void expectExactAtBothReferences() {
    for (double degrees : {0.0, 60.0}) {
      SCOPED_TRACE(degrees);
      const Mean m = mean(frames(5.0, degrees));
      const double phi = degrees * M_PI / 180.0;
      EXPECT_NEAR((m.v - 230.0) / 230.0 * 100, 0.0, 0.05);
      EXPECT_NEAR((m.i - 5.0) / 5.0 * 100, 0.0, 0.05);
      EXPECT_NEAR((-m.p - 1150.0 * std::cos(phi)) / (1150.0 * std::cos(phi)) * 100, 0.0, 0.05);
      EXPECT_NEAR((m.s - 1150.0) / 1150.0 * 100, 0.0, 0.05);
      if (degrees != 0.0) {
        EXPECT_NEAR((-m.q - 1150.0 * std::sin(phi)) / (1150.0 * std::sin(phi)) * 100, 0.0, 0.05);
      }
    }
  }

  std::string dir_, flash_;
  std::vector<std::string> board_ = kBoardErrors;
  std::vector<std::string> meterExtra_;  // further acfront-sim options of the meter on the pty
  pid_t meter_ = -1;
  int meterOut_ = -1;
};

double pct(double got, double want) { return (got - want) / want * 100.0; }

TEST_F(Accal, CalibratesABoardWithToleranceAcrossTheCurrentRange) {
  startMeter(5.0, 0.0);
  AccalRun r = accal({"sim:bench", "--show"}, dir_);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("built-in"), std::string::npos) << r.output;
  r = calibrateBoth();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = accal({"sim:bench", "--show"}, dir_);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("counter 1"), std::string::npos) << r.output;
  stopMeter();

  // Restarted with the same sector file: at the reference, every quantity within 0.05 %.
  for (double degrees : {0.0, 60.0}) {
    SCOPED_TRACE(degrees);
    const Mean m = mean(frames(5.0, degrees));
    const double phi = degrees * M_PI / 180.0;
    EXPECT_NEAR(pct(m.v, 230.0), 0.0, 0.05);
    EXPECT_NEAR(pct(m.i, 5.0), 0.0, 0.05);
    EXPECT_NEAR(pct(-m.p, 1150.0 * std::cos(phi)), 0.0, 0.05);
    EXPECT_NEAR(pct(m.s, 1150.0), 0.0, 0.05);
    if (degrees != 0.0) {
      EXPECT_NEAR(pct(-m.q, 1150.0 * std::sin(phi)), 0.0, 0.05);
    }
  }

  // Class 0.5S (rated current 5 A): at PF 1 0.5 % from 0.05 In; at PF 0.5 lagging 1.0 % from
  // 0.05 In and 0.6 % from 0.1 In. Every interval, not only their mean.
  struct Load {
    double amps, degrees, limitPct;
  };
  for (const Load& load : {Load{0.25, 0, 0.5}, Load{0.5, 0, 0.5}, Load{1.25, 0, 0.5}, Load{5, 0, 0.5},
                           Load{10, 0, 0.5}, Load{15, 0, 0.5}, Load{0.25, 60, 1.0}, Load{0.5, 60, 0.6},
                           Load{1.25, 60, 0.6}, Load{5, 60, 0.6}, Load{10, 60, 0.6}, Load{15, 60, 0.6}}) {
    SCOPED_TRACE(testing::Message() << load.amps << " A, " << load.degrees << " degrees");
    const double want = 230.0 * load.amps * std::cos(load.degrees * M_PI / 180.0);
    const std::vector<rf::Values> fs = frames(load.amps, load.degrees);
    ASSERT_GE(fs.size(), 5u);
    for (const rf::Values& f : fs) EXPECT_NEAR(pct(-f.activePower / 512.0, want), 0.0, load.limitPct);
  }

  // Reset: the factory frames, bit for bit.
  startMeter(5.0, 60.0);
  r = accal({"sim:bench", "--reset"}, dir_);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("built-in"), std::string::npos) << r.output;
  stopMeter();
  const std::vector<rf::Values> afterReset = frames(5.0, 60.0, true, "8", 0);
  const std::vector<rf::Values> factory = frames(5.0, 60.0, false, "8", 0);
  ASSERT_EQ(afterReset.size(), 7u);
  EXPECT_EQ(afterReset, factory);
}

TEST_F(Accal, WritesNothingWhenTheReadingIsNotACalibration) {
  startMeter(5.0, 0.0);
  // The reference says 60 degrees, the load is at 0: refused, nothing written.
  AccalRun r = calibrate("230,5,60");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("nothing written"), std::string::npos) << r.output;
  // 30 % off in voltage.
  r = calibrate("300,5,0");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  r = accal({"sim:bench", "--show"}, dir_);
  EXPECT_NE(r.output.find("built-in"), std::string::npos) << r.output;
}

// A meter that refuses flash commands (its write-enable jumper fitted, its supply low) says
// so in the reply's status: nothing written or reset (exit 1), the reason worded, the record
// it has kept.
TEST_F(Accal, AMeterThatRefusesFlashCommandsWritesNothingAndSaysWhy) {
  startMeter(5.0, 0.0);
  AccalRun r = calibrate("230,5,0");
  ASSERT_EQ(r.exitCode, 3) << r.output;  // written, a step alone
  for (const auto& [option, words] : {std::pair{"--write-protect", "calibration write-enable jumper is fitted"},
                                      std::pair{"--supply-low", "supply is too low for a flash write"}}) {
    SCOPED_TRACE(option);
    meterExtra_ = {option};
    startMeter(5.0, 0.0);
    r = calibrate("231,5,0");  // other constants than the record's
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(std::string("nothing written: refused by the meter: its ") + words), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("calibration record written"), std::string::npos) << r.output;
    r = accal({"sim:bench", "--reset"}, dir_);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find(std::string("reset: refused by the meter: its ") + words), std::string::npos) << r.output;
    r = accal({"sim:bench", "--show"}, dir_);
    EXPECT_NE(r.output.find("calibration record, counter 1"), std::string::npos) << r.output;
  }
}

// The meter goes away right after the write: the record is written but not verified (exit 3),
// and the line saying it was written reached the pipe before (output line by line).
TEST_F(Accal, AMeterLostAfterTheWriteIsWrittenButNotVerified) {
  startMeter(5.0, 0.0);
  bool lineSeenBeforeExit = false;
  const AccalRun r = accal({"sim:bench", "--reference", "230,5,0", "--intervals", "600"}, dir_, [&](const std::string& out) {
    if (meter_ > 0 && out.find("calibration record written") != std::string::npos) {
      lineSeenBeforeExit = true;
      kill(meter_, SIGKILL);
      sim_process::waitExit(meter_);
      close(meterOut_);
      meter_ = -1;
    }
  });
  EXPECT_TRUE(lineSeenBeforeExit) << r.output;
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_NE(r.output.find("not verified"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("written"), std::string::npos) << r.output;
}

// A step alone measures only its own reference: written, verified there, and not at the
// other's, which it says (exit 3); the two steps run apart still make the board exact. (At 60
// degrees this board reads 65.3 after the first step: a large correction.)
TEST_F(Accal, AStepAloneIsNotVerifiedAtTheOtherReference) {
  board_ = board(5, -3, 5);
  startMeter(5.0, 0.0);
  AccalRun r = calibrate("230,5,0", {"--allow-large-correction"});
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_NE(r.output.find("calibration record written"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("not verified at the reference of the other step"), std::string::npos) << r.output;
  startMeter(5.0, 60.0);
  r = calibrate("230,5,60", {"--allow-large-correction"});
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_NE(r.output.find("not verified at the reference of the other step"), std::string::npos) << r.output;
  stopMeter();
  expectExactAtBothReferences();
}

// The boards of the widest errors the procedure takes (10 % gains, 10 degrees either way), and
// the one it was built around: one
// run of the two steps, exact at both references, verified at both (the meter restarted at
// each load, so the record is also read back from the sector file).
TEST_F(Accal, OneRunOfBothStepsIsExactAtBothReferences) {
  struct Board {
    double v, i, degrees;
  };
  for (const Board& b : {Board{10, -10, 9}, Board{-10, 10, -9}, Board{5, -3, 5}, Board{2, -3, 0.6}, Board{10, 10, -10},
                         Board{-10, -10, 10}}) {
    SCOPED_TRACE(testing::Message() << b.v << " %, " << b.i << " %, " << b.degrees << " degrees");
    std::remove(flash_.c_str());
    board_ = board(b.v, b.i, b.degrees);
    startMeter(5.0, 0.0);
    // Beyond 5 degrees only with the option that says the correction is meant.
    const bool large = std::fabs(b.degrees) > 5;
    const AccalRun r = calibrateBoth(large ? std::vector<std::string>{"--allow-large-correction"} : std::vector<std::string>{});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    if (std::getenv("ACCAL_TEST_SHOW")) std::printf("%s\n", r.output.c_str());
    EXPECT_NE(r.output.find("verified at 230 V, 5 A, 0 degrees and at 230 V, 5 A, 60 degrees"), std::string::npos)
        << r.output;
    stopMeter();
    expectExactAtBothReferences();
  }
}

// A 9-degree board without the option: refused before anything is written.
TEST_F(Accal, ALargeCorrectionNeedsItsOption) {
  board_ = board(10, -10, 9);
  startMeter(5.0, 0.0);
  AccalRun r = calibrateBoth();
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("--allow-large-correction"), std::string::npos) << r.output;
  r = accal({"sim:bench", "--show"}, dir_);
  EXPECT_NE(r.output.find("built-in"), std::string::npos) << r.output;
}

// Beyond the windows (a phase error of 12 degrees): nothing written, not even half.
TEST_F(Accal, ABoardBeyondTheWindowsWritesNothing) {
  board_ = board(2, -3, -12);
  startMeter(5.0, 0.0);
  AccalRun r = calibrateBoth({"--allow-large-correction"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("nothing written"), std::string::npos) << r.output;
  r = accal({"sim:bench", "--show"}, dir_);
  EXPECT_NE(r.output.find("built-in"), std::string::npos) << r.output;
}

// The second reference's voltage does not agree with the first's: the gains set at power
// factor 1 would leave V at 60 degrees further off than it reads now. Refused, nothing written.
TEST_F(Accal, AStepThatLeavesTheOtherReferenceWorseWritesNothing) {
  board_ = board(-2, -3, 0.6);
  startMeter(5.0, 0.0);
  AccalRun r = calibrateBoth({}, "226,5,60");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("nothing written"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("V at 226 V, 5 A, 60 degrees would read"), std::string::npos) << r.output;
  r = accal({"sim:bench", "--show"}, dir_);
  EXPECT_NE(r.output.find("built-in"), std::string::npos) << r.output;
}

// Typos in the reference: a current 15 % from the reading, an angle the load does not have.
TEST_F(Accal, AReferenceFarFromTheReadingIsRefused) {
  startMeter(5.0, 0.0);
  for (const char* reference : {"230,5.75,0", "230,5,9"}) {
    SCOPED_TRACE(reference);
    AccalRun r = calibrate(reference);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("nothing written"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--allow-large-correction"), std::string::npos) << r.output;
    r = accal({"sim:bench", "--show"}, dir_);
    EXPECT_NE(r.output.find("built-in"), std::string::npos) << r.output;
  }
  // Meant: taken (the board's own 0.6 degrees is within 5).
  const AccalRun r = accal({"sim:bench", "--reference", "230,5.75,0", "--intervals", "8", "--allow-large-correction"}, dir_);
  EXPECT_NE(r.output.find("calibration record written"), std::string::npos) << r.output;
}

TEST_F(Accal, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  for (const Case& c : {Case{{"sim:bench"}, 2, "one of --show"},
                        Case{{"sim:bench", "--show", "--reset"}, 2, "excludes"},
                        Case{{"sim:bench", "--reference", "230,5"}, 2, "VOLTS,AMPS,DEGREES"},
                        Case{{"sim:bench", "--reference", "230,5,x"}, 2, "VOLTS,AMPS,DEGREES"},
                        Case{{"sim:bench", "--reference", "230,5,20"}, 2, "calls for no step"},
                        Case{{"sim:bench", "--reference", "230,5,0x10"}, 2, "DEGREES \"0x10\" is not a decimal number"},
                        Case{{"sim:bench", "--reference", "1e9,5,0"}, 2, "VOLTS \"1e9\" is not a decimal number"},
                        Case{{"sim:bench", "--reference", "230,5A,0"}, 2, "AMPS \"5A\" is not a decimal number"},
                        Case{{"sim:bench", "--reference", "230,5,0", "--reference", "230,5,0"}, 2, "power factor 1"},
                        Case{{"sim:bench", "--intervals", "5", "--show"}, 2, "--intervals"},
                        Case{{"sim:nobody", "--show"}, 1, "sim:nobody"},
                        Case{{"/nonexistent/tty", "--show"}, 1, "cannot open /nonexistent/tty"}}) {
    const AccalRun r = accal(c.args, dir_);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // --help names every exit status.
  const AccalRun help = accal({"--help"}, dir_);
  EXPECT_EQ(help.exitCode, 0) << help.output;
  for (const char* says : {"Exit status", "0  written and verified", "1  nothing written", "2  a bad command line",
                           "3  written (or reset)"}) {
    EXPECT_NE(help.output.find(says), std::string::npos) << says << "\n" << help.output;
  }
}

}  // namespace
