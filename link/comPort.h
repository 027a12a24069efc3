// COM: the serial ports of this machine, and the one port acdesk has open.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <memory>

#include "meterLine.h"

class QSerialPort;

// One entry of the port list.
struct PortEntry {
  QString description;  // what the window lists: "USB Serial (ttyUSB0)", "ttyS0", "Simulated meter (bench)"
  QString device;       // what open_port takes: a system location such as /dev/ttyUSB0, or a path
  QString name;         // the short name in status texts: ttyUSB0, COM5, or a simulator's name

  bool operator==(const PortEntry&) const = default;
};
using PortList = QVector<PortEntry>;

// The port name inside a description: the first "COM" followed by digits, three of them at
// most (so COM1234 gives COM123). Empty when there is none.
QString extractComName(const QString& description);

class COM {
 public:
  static constexpr qint32 lineBaudRate = ::lineBaudRate;  // the meter's line, 8N1, no flow control

  COM();
  ~COM();
  COM(const COM&) = delete;
  COM& operator=(const COM&) = delete;

  // The serial ports, each device once: the platform's ports first, in its order, then the
  // published simulator ports by name (links whose target is gone, or whose simulator has
  // ended, are left out).
  // The platform's enumeration is costly (milliseconds, several a second while watching), so
  // on Linux it is repeated only when the device nodes, the udev database or the tty class
  // change, and at least every few seconds.
  PortList list_port();

  // Opens `com` (a device name or path, or sim:NAME) at baudRate, 8N1, no flow control. False
  // if it does not exist, is in use, is no serial line or refuses one of these settings (it
  // is then closed again); errorString() then tells why.
  bool open_port(const QString& com, qint32 baudRate);
  // Writes the start byte that switches the meter's frames on and waits, up to half a
  // second, for it to leave. False, with errorString() telling why, when it did not.
  bool send_start_byte();
  void close_port();

  bool isOpen() const;
  QSerialPort* port() const { return ser.get(); }
  QString errorString() const;

 private:
  std::unique_ptr<QSerialPort> ser;  // absent until the first open
  QString lastError;

  PortList platformPorts();
  PortList cachedPorts;
  QByteArray cachedFingerprint;
  qint64 cachedAtMs = -1;  // of a monotonic clock; -1: nothing cached
};
