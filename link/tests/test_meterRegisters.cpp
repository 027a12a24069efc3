// The meter's energy registers as the PC reads them: the reply cut from the stream, and a day
// of acfront-sim --fast frames against the registers it reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frame.h"
#include "meterRegisters.h"
#include "result_frame.h"

namespace {

namespace cl = calibration_line;
namespace el = energy_line;

TEST(MeterRegisters, TheReaderYieldsARegisterReplyAndNothingElseIsOne) {
  el::Reading r;
  r.opcode = cl::kReadRegisters;
  r.units[el::kImport] = 123456789;
  r.units[el::kLeading] = 5;
  r.intervals = 99;
  r.starts = 2;
  uint8_t reply[cl::kReplySize];
  el::encodeReply(r, reply);
  std::vector<uint8_t> stream = {0x13, cl::kReplyHeader};
  stream.insert(stream.end(), reply, reply + sizeof reply);
  uint8_t status[cl::kReplySize];
  cl::encodeReply({cl::kRead, cl::kDone, cl::kBuiltIn, 0, {}}, status);
  stream.insert(stream.end(), status, status + sizeof status);
  FrameReader reader;
  std::vector<Received> cut;
  reader.feed(stream, cut);
  ASSERT_EQ(cut.size(), 2u);
  const std::optional<MeterRegisters> m = registersOf(cut[0]);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->reset);
  EXPECT_EQ(m->units[el::kImport], 123456789u);
  EXPECT_DOUBLE_EQ(m->importWh(), 123456.789);
  EXPECT_EQ(m->intervals, 99u);
  EXPECT_EQ(m->starts, 2u);
  EXPECT_FALSE(registersOf(cut[1]).has_value());
  EXPECT_EQ(readRegistersCommand().size(), 5u);
  EXPECT_EQ(resetRegistersCommand().size(), 4u + el::kResetBody);
}

// acfront-sim on two pipes: its standard input is the PC's line to the meter.
class Sim {
 public:
  explicit Sim(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>(AC_SIM)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(AC_SIM, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toMeter_ = in[1];
    fromMeter_ = out[0];
  }
  ~Sim() {
    if (toMeter_ >= 0) close(toMeter_);
    if (fromMeter_ >= 0) close(fromMeter_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool send(const std::vector<uint8_t>& bytes) {
    return write(toMeter_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // The next bytes the meter sent; empty at its end.
  std::vector<uint8_t> read() {
    std::vector<uint8_t> b(65536);
    const ssize_t n = ::read(fromMeter_, b.data(), b.size());
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0u);
    return b;
  }

 private:
  pid_t pid_ = -1;
  int toMeter_ = -1;
  int fromMeter_ = -1;
};

TEST(MeterRegisters, ADayOfFastFramesAddsUpToTheRegisters) {
  constexpr uint64_t kDay = 86400;
  Sim sim({"--fast", "--stdout", "--start", "--seconds", std::to_string(kDay + 600), "--phase", "30"});
  FrameReader reader;
  std::vector<Received> cut;
  std::vector<MeterRegisters> reads;
  // Frame counts x pairs of the frames after the first read, in stream order.
  unsigned __int128 imported = 0, lagging = 0;
  uint64_t frames = 0, framesBetween = 0;
  bool asked = false;
  while (reads.size() < 2) {
    const std::vector<uint8_t> bytes = sim.read();
    ASSERT_FALSE(bytes.empty()) << "the simulator ended after " << frames << " frames";
    cut.clear();
    reader.feed(bytes, cut);
    // Frames and replies of one read in stream order.
    std::stable_sort(cut.begin(), cut.end(), [](const Received& a, const Received& b) { return a.at < b.at; });
    for (const Received& r : cut) {
      if (r.kind == Received::Kind::frame) {
        ++frames;
        if (reads.size() == 1) {
          const result_frame::Values v = result_frame::decode(r.bytes.data());
          ASSERT_EQ(v.frequency, 5000);  // 50 cycles at 50.00 Hz: 4000 pairs
          ASSERT_LT(v.activePower, 0);
          ASSERT_LT(v.reactivePower, 0);
          imported += static_cast<unsigned __int128>(-v.activePower) * 4000u;
          lagging += static_cast<unsigned __int128>(-v.reactivePower) * 4000u;
          ++framesBetween;
        }
      } else if (const std::optional<MeterRegisters> m = registersOf(r)) {
        reads.push_back(*m);
        asked = false;
      }
    }
    const bool due = (reads.empty() && frames >= 60) || (reads.size() == 1 && frames >= kDay);
    if (due && !asked) {
      ASSERT_TRUE(sim.send(readRegistersCommand()));
      asked = true;
    }
  }
  EXPECT_EQ(reads[1].intervals - reads[0].intervals, framesBetween);
  EXPECT_GE(framesBetween, kDay - 100);
  // The registers' whole units over the day against the frames' sums: equal up to the
  // remainders below one unit that the reply does not carry.
  const auto units = [](unsigned __int128 v) { return static_cast<double>(v) / el::kUnitsPerRegister; };
  const double importUnits = static_cast<double>(reads[1].units[el::kImport] - reads[0].units[el::kImport]);
  const double laggingUnits = static_cast<double>(reads[1].units[el::kLagging] - reads[0].units[el::kLagging]);
  EXPECT_LT(std::fabs(importUnits - units(imported)), 1.0) << importUnits << " " << units(imported);
  EXPECT_LT(std::fabs(laggingUnits - units(lagging)), 1.0) << laggingUnits << " " << units(lagging);
  EXPECT_EQ(reads[1].units[el::kExport], 0u);
  EXPECT_EQ(reads[1].units[el::kLeading], 0u);
  EXPECT_EQ(reads[1].starts, 1u);
}

}  // namespace
