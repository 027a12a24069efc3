// MeterLine on a real pty: the settings it asks for are the ones the line has, a line that
// refuses one is not open, and the names of a line (sim:NAME) resolve. The refusal comes from
// the system call itself: this program's tcsetattr stands in for the C library's and refuses
// 115200 baud when told to.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "meterLine.h"
#include "refusedRate.h"

namespace {

struct PtyPair {
  int master = -1, slave = -1;
  char name[128] = {};
  PtyPair() { openpty(&master, &slave, name, nullptr, nullptr); }
  ~PtyPair() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

class MeterLineTest : public testing::Test {
 protected:
  void TearDown() override { refuse115200 = false; }
};

TEST_F(MeterLineTest, OpensAtTheMetersLineSettings) {
  PtyPair pty;
  ASSERT_GE(pty.master, 0);
  MeterLine line;
  std::string why;
  ASSERT_TRUE(line.openDevice(pty.name, why)) << why;
  EXPECT_TRUE(line.isOpen());
  EXPECT_TRUE(why.empty());
  termios t{};
  ASSERT_EQ(tcgetattr(line.fd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
  EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(0));
  EXPECT_NE(fcntl(line.fd(), F_GETFL) & O_NONBLOCK, 0);

  // Nothing there: the read does not wait (a raw line without a minimum count reads 0).
  uint8_t byte = 0;
  EXPECT_EQ(line.readNow(&byte, 1), 0);
  ASSERT_TRUE(line.sendStartByte(why)) << why;
  uint8_t sent[4] = {};
  ASSERT_EQ(read(pty.master, sent, sizeof sent), 1);
  EXPECT_EQ(sent[0], 0x22);
  ASSERT_EQ(write(pty.master, "\x80", 1), 1);
  pollfd p{line.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(line.readNow(&byte, 1), 1);
  EXPECT_EQ(byte, 0x80);
}

TEST_F(MeterLineTest, ARefusedSettingIsAFailedOpen) {
  PtyPair pty;
  ASSERT_GE(pty.master, 0);
  refuse115200 = true;
  MeterLine line;
  std::string why;
  EXPECT_FALSE(line.openDevice(pty.name, why));
  EXPECT_FALSE(line.isOpen());
  EXPECT_EQ(why, "the line refuses the bit rate 115200: Invalid argument");
  EXPECT_FALSE(line.sendStartByte(why));
  std::string error;
  EXPECT_FALSE(line.open(pty.name, error));
  EXPECT_EQ(error, std::string("cannot open ") + pty.name + ": the line refuses the bit rate 115200: Invalid argument");
  // The same line, once it takes the rate, opens.
  refuse115200 = false;
  EXPECT_TRUE(line.open(pty.name, error)) << error;
}

TEST_F(MeterLineTest, OpenNamesWhatFails) {
  MeterLine line;
  std::string error;
  EXPECT_FALSE(line.open("/nonexistent/tty", error));
  EXPECT_EQ(error, "cannot open /nonexistent/tty: No such file or directory");
  EXPECT_FALSE(line.open("/dev/null", error));
  EXPECT_EQ(error.rfind("cannot open /dev/null: not a serial port: ", 0), 0u) << error;
  EXPECT_FALSE(line.open("sim:", error));
  EXPECT_EQ(error.rfind("sim:: ", 0), 0u) << error;
}

// The lock file: a live owner keeps the line, one that has ended does not.
TEST_F(MeterLineTest, AClaimHoldsTheLockFileWhileOpen) {
  PtyPair pty;
  ASSERT_GE(pty.master, 0);
  const std::string lockPath = PortLock::pathFor(pty.name);
  ASSERT_FALSE(lockPath.empty());
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  {
    std::ofstream stale(lockPath);
    stale << ended << "\nacgate\n\n";
  }
  MeterLine line;
  std::string why;
  ASSERT_TRUE(line.openDevice(pty.name, why, LineClaim::exclusive)) << why;
  std::ifstream held(lockPath);
  std::string pidLine;
  ASSERT_TRUE(std::getline(held, pidLine));
  EXPECT_EQ(pidLine, std::to_string(getpid()));
  MeterLine second;
  EXPECT_FALSE(second.openDevice(pty.name, why, LineClaim::exclusive));
  EXPECT_EQ(why, "in use by process " + std::to_string(getpid()) + " (" + lockPath + ")");
  line.close();
  EXPECT_NE(access(lockPath.c_str(), F_OK), 0);
  EXPECT_TRUE(second.openDevice(pty.name, why, LineClaim::exclusive)) << why;
}

TEST(LineNames, SimulatedMetersAreNamedInOnePlace) {
  EXPECT_EQ(simulatedName("sim:bench"), std::optional<std::string>("bench"));
  EXPECT_EQ(simulatedName("sim:"), std::optional<std::string>(""));
  EXPECT_EQ(simulatedName("/dev/ttyUSB0"), std::nullopt);
  EXPECT_EQ(simulatedName("si"), std::nullopt);
  EXPECT_EQ(simulatedPort("bench"), "sim:bench");
  std::string device, error;
  EXPECT_TRUE(resolvePort("/dev/ttyUSB0", device, error));
  EXPECT_EQ(device, "/dev/ttyUSB0");
  EXPECT_TRUE(deviceProblem("/dev/ttyUSB0").empty());
}

TEST(LineNames, SettingsTexts) {
  EXPECT_EQ(settingText(LineSetting::bitRate), "the bit rate 115200");
  EXPECT_EQ(settingText(LineSetting::dataBits), "8 data bits");
  EXPECT_EQ(settingText(LineSetting::parity), "no parity");
  EXPECT_EQ(settingText(LineSetting::stopBits), "one stop bit");
  EXPECT_EQ(settingText(LineSetting::flowControl), "no flow control");
  EXPECT_EQ(refusedText(LineSetting::parity, lineBaudRate, "Invalid argument"),
            "the line refuses no parity: Invalid argument");
}

}  // namespace
