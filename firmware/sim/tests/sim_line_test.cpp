// acfront-sim's line options: the transmit log, the frame count, and the back-pressure of
// a fast run on a pty whose reader lags; and a link left by a killed run is taken over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "calibration_line.h"
#include "meter_status.h"
#include "result_frame.h"
#include "sim_ports.h"
#include "sim_process.h"

namespace {

using sim_process::openPort;
using sim_process::readBytes;
using sim_process::waitFor;

constexpr std::size_t kFrame = result_frame::kSize;

std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool published(const std::string& link) {
  struct stat st {};
  return stat(link.c_str(), &st) == 0;
}

int exitOf(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Line, TxLogHoldsExactlyTheBytesOnStdout) {
  const std::string log = sim_process::tempDir() + "/tx.bin";
  const sim_process::Result r =
      sim_process::run({"--stdout", "--start", "--fast", "--seconds", "20", "--tx-log", log});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.size(), 19 * kFrame);  // the first interval ends after one second
  EXPECT_EQ(fileBytes(log), r.out);
  EXPECT_NE(r.err.find("741 bytes went out on the line, 0 were lost"), std::string::npos) << r.err;
}

TEST(Line, FramesEndsTheRunAfterThatMany) {
  const sim_process::Result r = sim_process::run({"--stdout", "--start", "--fast", "--frames", "7"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.size(), 7 * kFrame);
}

TEST(Line, BadLineOptionsAreNamed) {
  for (const auto& args : {std::vector<std::string>{"--frames", "0"}, {"--frames", "x"}, {"--tx-log", ""},
                           {"--tx-log", "/nonexistent-dir/tx.bin", "--stdout"}}) {
    const sim_process::Result r = sim_process::run(args);
    EXPECT_NE(r.exitCode, 0) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find(args[0] == "--frames" ? "--frames" : "tx"), std::string::npos) << r.err;
  }
}

// The PC stops reading for a while: the fast meter waits instead of losing frames, every
// frame logged arrives whole and in order, and the run ends once the PC closes the port.
TEST(Line, FastPtyWaitsForASlowReader) {
  const std::string dir = sim_process::tempDir();
  const std::string log = dir + "/tx.bin";
  const std::string link = sim_ports::linkPath(sim_ports::directoryFor(dir), "slow");
  constexpr std::size_t frames = 5000;  // 195,000 bytes: several times what a pty buffers
  int out = -1;
  const pid_t pid = sim_process::start(
      {"--name", "slow", "--fast", "--frames", std::to_string(frames), "--tx-log", log},
      {"XDG_RUNTIME_DIR=" + dir}, out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor([&] { return published(link); }));
  const int fd = openPort(link);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x22", 1), 1);
  // The meter fills the line and then waits: the log stops growing well short of the end.
  std::size_t held = 0;
  ASSERT_TRUE(waitFor([&] {
    const std::size_t now = fileBytes(log).size();
    const bool still = now > 0 && now == held;
    held = now;
    usleep(100000);
    return still;
  }));
  EXPECT_LT(held, frames * kFrame);

  const std::string got = readBytes(fd, frames * kFrame);
  ASSERT_EQ(got.size(), frames * kFrame);
  for (std::size_t k = 0; k < frames; ++k) ASSERT_EQ(static_cast<uint8_t>(got[k * kFrame]), result_frame::kHeader) << k;
  EXPECT_EQ(fileBytes(log), got);
  close(fd);
  EXPECT_EQ(exitOf(pid), 0);
  close(out);
}

// --frames counts result frames: the reply to a status command comes on top of them.
TEST(Line, FramesCountsFramesNotReplies) {
  const std::string dir = sim_process::tempDir();
  const std::string link = sim_ports::linkPath(sim_ports::directoryFor(dir), "status");
  constexpr std::size_t frames = 3;
  int out = -1;
  const pid_t pid = sim_process::start({"--name", "status", "--fast", "--frames", std::to_string(frames)},
                                       {"XDG_RUNTIME_DIR=" + dir}, out);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor([&] { return published(link); }));
  const int fd = openPort(link);
  ASSERT_GE(fd, 0);
  uint8_t command[calibration_line::kMaxCommandSize];
  const uint8_t size = calibration_line::encodeCommand(calibration_line::kStatus, nullptr, command);
  ASSERT_EQ(write(fd, "\x22", 1), 1);
  ASSERT_EQ(write(fd, command, size), static_cast<ssize_t>(size));
  const std::string got = readBytes(fd, (frames + 1) * kFrame);
  ASSERT_EQ(got.size(), (frames + 1) * kFrame);
  std::size_t replies = 0, framesSeen = 0;
  for (std::size_t k = 0; k <= frames; ++k) {
    const auto* piece = reinterpret_cast<const uint8_t*>(got.data() + k * kFrame);
    meter_status::Status status;
    if (meter_status::decode(piece, &status)) {
      ++replies;
      EXPECT_EQ(status.cause, meter_status::kPowerOn);
    } else if (piece[0] == result_frame::kHeader) {
      ++framesSeen;
    }
  }
  EXPECT_EQ(replies, 1u);
  EXPECT_EQ(framesSeen, frames);
  close(fd);
  EXPECT_EQ(exitOf(pid), 0);
  close(out);
}

// A killed run leaves its link; the next run under the same name takes the name over, even
// when the kernel gives it the same pty number (the old link then points at the new pty).
TEST(Line, LinkOfAKilledRunIsTakenOver) {
  const std::string dir = sim_process::tempDir();
  const std::string link = sim_ports::linkPath(sim_ports::directoryFor(dir), "again");
  for (int run = 0; run < 3; ++run) {
    int out = -1;
    const pid_t pid = sim_process::start({"--name", "again", "--fast"}, {"XDG_RUNTIME_DIR=" + dir}, out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return published(link); })) << "run " << run;
    kill(pid, SIGKILL);
    exitOf(pid);
    close(out);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);  // left behind
  }
}

// A killed run's link whose pty number another program now has: the pty exists, yet the
// name is free and the next run takes it.
TEST(Line, LinkToAReusedPtyIsTakenOver) {
  const std::string dir = sim_process::tempDir();
  const std::string ports = sim_ports::directoryFor(dir);
  const std::string link = sim_ports::linkPath(ports, "reused");
  const int other = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(grantpt(other), 0);
  ASSERT_EQ(unlockpt(other), 0);
  const std::string otherDevice = ptsname(other);
  std::filesystem::create_directories(ports);
  for (const std::filesystem::path& p : {std::filesystem::path(ports), std::filesystem::path(ports).parent_path()})
    std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  ASSERT_EQ(symlink(otherDevice.c_str(), link.c_str()), 0);

  int out = -1;
  const pid_t pid = sim_process::start({"--name", "reused", "--fast"}, {"XDG_RUNTIME_DIR=" + dir}, out);
  ASSERT_GT(pid, 0);
  char target[256] = {};
  EXPECT_TRUE(waitFor([&] {
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)) != otherDevice;
  }));
  kill(pid, SIGTERM);
  EXPECT_EQ(exitOf(pid), 0);
  close(out);
  close(other);
}

}  // namespace
