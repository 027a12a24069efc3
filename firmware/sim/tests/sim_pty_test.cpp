// acfront-sim on a published pseudo-terminal, as acdesk meets it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "result_frame.h"
#include "sim_ports.h"
#include "sim_process.h"

namespace {

using sim_process::openPort;
using sim_process::readBytes;
using sim_process::waitFor;

TEST(Pty, PublishedServesReconnectsAndIsRemovedOnExit) {
  const std::string runtime = sim_process::tempDir();
  ASSERT_FALSE(runtime.empty());
  const std::string link = sim_ports::linkPath(sim_ports::directoryFor(runtime), "test-meter");
  int out = -1;
  const pid_t pid = sim_process::start({"--pty", "--name", "test-meter", "--fast"},
                                       {"XDG_RUNTIME_DIR=" + runtime}, out);
  ASSERT_GT(pid, 0);

  // It prints the device path first.
  const std::string banner = readBytes(out, 1);
  EXPECT_NE(banner.find("/dev/pts/"), std::string::npos) << banner;
  ASSERT_TRUE(waitFor([&] {
    struct stat st {};
    return lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }));

  int fd = openPort(link);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x22", 1), 1);
  const std::string first = readBytes(fd, 3 * result_frame::kSize);
  ASSERT_GE(first.size(), 3u * result_frame::kSize);
  close(fd);

  // The meter goes on; a new connection receives frames again (maybe joining mid-frame).
  fd = openPort(link);
  ASSERT_GE(fd, 0);
  const std::string again = readBytes(fd, 2 * result_frame::kSize);
  EXPECT_GE(again.size(), 2u * result_frame::kSize);
  close(fd);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0);  // the link is gone
}

TEST(Pty, NameInUseIsRefused) {
  const std::string runtime = sim_process::tempDir();
  int out = -1;
  const pid_t first = sim_process::start({"--pty", "--name", "twice", "--fast"},
                                         {"XDG_RUNTIME_DIR=" + runtime}, out);
  ASSERT_GT(first, 0);
  const std::string link = sim_ports::linkPath(sim_ports::directoryFor(runtime), "twice");
  ASSERT_TRUE(waitFor([&] {
    struct stat st {};
    return stat(link.c_str(), &st) == 0;
  }));
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const sim_process::Result second = sim_process::run({"--pty", "--name", "twice", "--fast"});
  EXPECT_NE(second.exitCode, 0);
  EXPECT_NE(second.err.find("twice"), std::string::npos) << second.err;
  kill(first, SIGINT);
  int status = 0;
  waitpid(first, &status, 0);
  close(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
