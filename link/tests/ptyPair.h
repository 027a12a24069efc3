// A pseudo-terminal pair standing in for a meter: the worker opens the slave side, the test
// writes frames into the master side and reads what the worker sent.
#pragma once

#include <QByteArray>
#include <QString>

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  QString slavePath() const { return path_; }
  bool isOpen() const { return master_ >= 0; }
  // Writes all of `bytes` to the meter side.
  void write(const QByteArray& bytes);
  // What the worker sent: waits up to firstMs for a first byte, then takes bytes until quietMs pass without one.
  QByteArray read(int firstMs, int quietMs = 20);
  // Bytes written to the meter side that the worker has not read yet.
  int unread() const;
  // Ends both sides, as a meter program that exits does.
  void close();

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so that the line stays up while the worker reopens
  QString path_;
};
