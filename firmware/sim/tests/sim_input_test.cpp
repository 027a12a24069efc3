// acfront-sim never reports success for input it did not use: each case below fails with a
// message and a non-zero exit, and a stop request ends a run even while its output is blocked.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "result_frame.h"
#include "sim_ports.h"
#include "sim_process.h"
#include "synth_signal.h"

namespace {

using sim_process::Output;

std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Five intervals of a synthetic load as raw pairs.
std::string pairBytes() {
  ac_signal::SyntheticSource source(ac_signal::Waveform{}, ac_signal::FrontEnd::meter(0));
  std::string bytes;
  for (int n = 0; n < 22000; ++n) {
    uint16_t i = 0, v = 0;
    source.next(i, v);
    for (const uint16_t x : {i, v}) {
      bytes.push_back(static_cast<char>(x & 0xFF));
      bytes.push_back(static_cast<char>(x >> 8));
    }
  }
  return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The files the cases name: @dir a directory, @pairs a samples file, @alias another name of
// it, @odd samples that end inside a pair.
class Files {
 public:
  Files() : dir_(sim_process::tempDir()), pairs_(pairBytes()) {
    writeFile(dir_ + "/pairs.bin", pairs_);
    writeFile(dir_ + "/odd.bin", pairs_ + "x");
    symlink((dir_ + "/pairs.bin").c_str(), (dir_ + "/alias.bin").c_str());
  }
  std::string expand(const std::string& arg) const {
    if (arg == "@dir") return dir_;
    if (arg == "@pairs") return dir_ + "/pairs.bin";
    if (arg == "@alias") return dir_ + "/alias.bin";
    if (arg == "@odd") return dir_ + "/odd.bin";
    return arg;
  }
  const std::string& pairs() const { return pairs_; }
  bool pairsIntact() const { return fileBytes(dir_ + "/pairs.bin") == pairs_; }

 private:
  std::string dir_;
  std::string pairs_;
};

struct Refusal {
  const char* label;
  std::vector<std::string> args;
  bool pairsOnInput;  // the samples also on standard input
  Output output;
  const char* said;       // what the message must contain
  bool ranFirst = false;  // found out while running (frames before it may have gone out)
};

class Refused : public ::testing::TestWithParam<Refusal> {
 protected:
  static void SetUpTestSuite() {
    files = new Files;
    // Pty runs publish in a directory of the test's own.
    setenv("XDG_RUNTIME_DIR", sim_process::tempDir().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete files;
    files = nullptr;
  }
  static Files* files;
};
Files* Refused::files = nullptr;

TEST_P(Refused, SaysWhyAndFails) {
  const Refusal& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(files->expand(a));
  const sim_process::Result r = sim_process::run(args, c.pairsOnInput ? files->pairs() : std::string(), c.output);
  EXPECT_GT(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("acfront-sim: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  if (!c.ranFirst) {
    EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes on standard output";
  }
  EXPECT_TRUE(files->pairsIntact());
}

const std::vector<std::string> kRun = {"--stdout", "--start", "--fast", "--seconds", "3"};
std::vector<std::string> run(std::vector<std::string> more) {
  std::vector<std::string> args = kRun;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        Refusal{"SamplesDirectory", {"--samples", "@dir", "--stdout", "--start"}, false, Output::Pipe,
                "is a directory"},
        Refusal{"SamplesUnreadable", {"--samples", "/proc/self/mem", "--stdout", "--start"}, false, Output::Pipe,
                "cannot read samples from /proc/self/mem"},
        Refusal{"SamplesEndInsideAPair", {"--samples", "@odd", "--stdout", "--start"}, false, Output::Pipe,
                "the last pair is incomplete (1 of 4 bytes)", true},
        Refusal{"TxLogIsTheSamples", {"--samples", "@pairs", "--tx-log", "@pairs", "--stdout", "--start"}, false,
                Output::Pipe, "is the file the samples come from"},
        Refusal{"TxLogIsTheSamplesByAnotherName", {"--samples", "@pairs", "--tx-log", "@alias", "--stdout", "--start"},
                false, Output::Pipe, "is the file the samples come from"},
        Refusal{"TxLogIsTheSamplesOnStandardInput", {"--samples", "-", "--tx-log", "/dev/stdin", "--stdout", "--start"},
                true, Output::Pipe, "is the file the samples come from"},
        Refusal{"TxLogIsStandardOutput", run({"--tx-log", "/dev/stdout"}), false, Output::Pipe, "is standard output"},
        Refusal{"SamplesOnStandardInputLeaveNoStartByte", {"--samples", "-", "--stdout"}, true, Output::Pipe,
                "--stdout then needs --start"},
        Refusal{"OutputFull", run({}), false, Output::Full, "writing standard output: No space left on device"},
        Refusal{"OutputClosed", run({}), false, Output::Closed, "standard output is closed"},
        Refusal{"PtyBannerOnFullOutput", {"--pty", "--name", "banner"}, false, Output::Full, "writing standard output"},
        Refusal{"TxLogFull", run({"--tx-log", "/dev/full"}), false, Output::Pipe, "writing the transmit log", true},
        Refusal{"FramesWhoseBytesOverflow", {"--stdout", "--frames", "472993437787424401"}, false, Output::Pipe,
                "--frames"},
        Refusal{"SecondsBelowOnePair", {"--stdout", "--seconds", "1e-9"}, false, Output::Pipe, "--seconds"},
        Refusal{"VrmsInHex", {"--stdout", "--vrms", "0x10"}, false, Output::Pipe, "--vrms"},
        Refusal{"VrmsWithABlank", {"--stdout", "--vrms", " 5"}, false, Output::Pipe, "--vrms"},
        Refusal{"VrmsTwice", {"--stdout", "--vrms", "1", "--vrms", "2"}, false, Output::Pipe, "--vrms"},
        Refusal{"SeedInHex", {"--stdout", "--seed", "0x10"}, false, Output::Pipe, "--seed"},
        Refusal{"NameWithANewline", {"--pty", "--name", "a\nb"}, false, Output::Pipe, "--name"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

TEST(StandardInput, SamplesThereGiveTheFramesOfTheFile) {
  const Files files;
  const sim_process::Result fromFile = sim_process::run({"--samples", files.expand("@pairs"), "--stdout", "--start"});
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
  ASSERT_EQ(fromFile.out.size(), 5u * result_frame::kSize);
  for (const char* name : {"-", "/dev/stdin"}) {
    const sim_process::Result r = sim_process::run({"--samples", name, "--stdout", "--start"}, files.pairs());
    EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, fromFile.out) << name;
  }
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// Sends `signal` to a run whose output is blocked and waits (bounded) for it to end.
void stopAndExpectAnEnd(pid_t pid, int signal) {
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, signal), 0);
  const int code = sim_process::waitExit(pid, 10);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::printf("stopped %lld ms after signal %d\n", static_cast<long long>(ms.count()), signal);
  EXPECT_EQ(code, 0) << "-2: still running";
}

class StopWhileBlocked : public ::testing::TestWithParam<int> {};

TEST_P(StopWhileBlocked, OnAFullPipe) {
  int out = -1;
  const pid_t pid = sim_process::start({"--stdout", "--start", "--fast"}, {}, out);
  ASSERT_GT(pid, 0);
  // The meter fills the pipe and waits: what it holds stops growing.
  int held = -1;
  ASSERT_TRUE(sim_process::waitFor([&] {
    int queued = 0;
    ioctl(out, FIONREAD, &queued);
    const bool still = queued > 0 && queued == held;
    held = queued;
    usleep(100000);
    return still;
  }));
  EXPECT_GT(held, fcntl(out, F_GETPIPE_SZ) / 2);
  stopAndExpectAnEnd(pid, GetParam());
  close(out);
}

TEST_P(StopWhileBlocked, OnAPtyNobodyReads) {
  const std::string runtime = sim_process::tempDir();
  const std::string ports = sim_ports::directoryFor(runtime);
  const std::string log = runtime + "/tx.bin";
  int out = -1;
  const pid_t pid = sim_process::start({"--name", "blocked", "--fast", "--tx-log", log},
                                       {"XDG_RUNTIME_DIR=" + runtime}, out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sim_process::waitFor([&] { return sim_ports::resolve("blocked", ports).state == sim_ports::State::Live; }));
  const int fd = sim_process::openPort(sim_ports::linkPath(ports, "blocked"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x22", 1), 1);
  // The fast meter fills the line and waits: the log stops growing.
  std::size_t held = 0;
  ASSERT_TRUE(sim_process::waitFor([&] {
    const std::size_t now = fileBytes(log).size();
    const bool still = now > 0 && now == held;
    held = now;
    usleep(100000);
    return still;
  }));
  stopAndExpectAnEnd(pid, GetParam());
  EXPECT_EQ(entriesOf(ports), std::vector<std::string>{}) << "link or lock left behind";
  close(fd);
  close(out);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileBlocked, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
