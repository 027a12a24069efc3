// A pseudo-terminal published where acdesk looks for simulated meters, with a writer of
// result frames on its master side.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <string>

#include "frameBytes.h"
#include "sim_ports.h"

class PublishedPty {
 public:
  // Publishes the pty as the simulated meter `name`, in the ports directory of this
  // process's environment.
  explicit PublishedPty(const QString& name) {
    char slave[256] = {};
    if (openpty(&master_, &slaveFd_, slave, nullptr, nullptr) != 0) return;
    // The slave stays open here too, so that the line never hangs up between connections.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    std::string error;
    ok_ = publication_.publish(QFile::encodeName(name).toStdString(), slave, error);
  }
  ~PublishedPty() {
    publication_.withdraw();
    if (slaveFd_ >= 0) close(slaveFd_);
    if (master_ >= 0) close(master_);
  }
  PublishedPty(const PublishedPty&) = delete;
  PublishedPty& operator=(const PublishedPty&) = delete;

  bool ok() const { return ok_; }

  bool send(const RawFrame& f) {
    const auto bytes = f.bytes();
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  bool sendBytes(const QByteArray& bytes) {
    return write(master_, bytes.constData(), static_cast<std::size_t>(bytes.size())) == bytes.size();
  }

  // What the PC side has written so far (the start byte).
  QByteArray received() {
    QByteArray out;
    char buf[256];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out.append(buf, static_cast<int>(n));
    return out;
  }

 private:
  int master_ = -1;
  int slaveFd_ = -1;
  sim_ports::Publication publication_;
  bool ok_ = false;
};
