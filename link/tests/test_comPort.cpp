// COM::open_port on a real pty: the line settings it asks for are the ones the line has, and
// a line that refuses one is not open. The refusal comes from the system call itself: this
// program's tcsetattr stands in for the C library's and refuses 115200 baud when told to.
#include <dlfcn.h>
#include <termios.h>

#include <QSerialPort>
#include <QtTest>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "comPort.h"
#include "meterLine.h"
#include "ptyPair.h"
#include "refusedRate.h"

class TestComPort : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { refuse115200 = false; }

  void opensAtTheMetersLineSettings() {
    Pty pty;
    QVERIFY(pty.isOpen());
    COM com;
    QVERIFY2(com.open_port(pty.slavePath(), COM::lineBaudRate), qPrintable(com.errorString()));
    QVERIFY(com.isOpen());
    QVERIFY(com.errorString().isEmpty());
    termios t{};
    QCOMPARE(tcgetattr(static_cast<int>(com.port()->handle()), &t), 0);
    QCOMPARE(cfgetospeed(&t), speed_t(B115200));
    QCOMPARE(cfgetispeed(&t), speed_t(B115200));
    QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
    QCOMPARE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
    QCOMPARE(t.c_iflag & (IXON | IXOFF), tcflag_t(0));
  }

  void aRefusedSettingIsAFailedOpen() {
    Pty pty;
    QVERIFY(pty.isOpen());
    refuse115200 = true;
    COM com;
    QVERIFY(!com.open_port(pty.slavePath(), COM::lineBaudRate));
    QVERIFY(!com.isOpen());
    QVERIFY2(com.errorString().startsWith(QStringLiteral("the line refuses the bit rate 115200: ")),
             qPrintable(com.errorString()));
    QVERIFY2(com.errorString().contains(QStringLiteral("Invalid argument")), qPrintable(com.errorString()));
    QVERIFY(!com.send_start_byte());
    // The same line, once it takes the rate, opens.
    refuse115200 = false;
    QVERIFY2(com.open_port(pty.slavePath(), COM::lineBaudRate), qPrintable(com.errorString()));
  }

  // A line that acgate's MeterLine holds is one that COM does not open, and the other way
  // round: both claim it by the same lock file.
  void oneClaimKeepsTheOtherOff() {
    Pty pty;
    QVERIFY(pty.isOpen());
    const std::string device = QFile::encodeName(pty.slavePath()).toStdString();
    {
      MeterLine line;
      std::string why;
      QVERIFY2(line.openDevice(device, why, LineClaim::exclusive), why.c_str());
      COM com;
      QVERIFY(!com.open_port(pty.slavePath(), COM::lineBaudRate));
      QVERIFY(!com.isOpen());
    }
    COM com;
    QVERIFY2(com.open_port(pty.slavePath(), COM::lineBaudRate), qPrintable(com.errorString()));
    MeterLine line;
    std::string why;
    QVERIFY(!line.openDevice(device, why, LineClaim::exclusive));
    QVERIFY2(why.find("in use by process " + std::to_string(getpid())) == 0, why.c_str());
    QVERIFY(!line.isOpen());
    com.close_port();
    QVERIFY2(line.openDevice(device, why, LineClaim::exclusive), why.c_str());
  }
};

QTEST_GUILESS_MAIN(TestComPort)
#include "test_comPort.moc"
