// A pseudo-terminal published where acdesk looks for simulated meters, with a writer of
// result frames on its master side.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <array>
#include <cstdint>

// Raw frame fields in the meter's units (1/16384 V, 1/16384 A, 0.01 Hz, 1/512 W/var/VA, 1/10000).
struct RawFrame {
  uint32_t vrms = 3768320;     // 230.0 V
  uint32_t irms = 81920;       // 5.0 A
  uint16_t freq = 5000;        // 50.0 Hz
  int64_t active = -588800;    // -1150.0 W
  int64_t reactive = -102400;  // -200.0 var
  int64_t apparent = 597638;   // 1167.262 VA
  uint32_t factor = 9852;      // 0.985
};

inline std::array<uint8_t, 39> encodeFrame(const RawFrame& f) {
  std::array<uint8_t, 39> b{};
  std::size_t at = 0;
  b[at++] = 128;
  const auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at++] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(f.vrms, 4);
  put(f.irms, 4);
  put(f.freq, 2);
  put(static_cast<uint64_t>(f.active), 8);
  put(static_cast<uint64_t>(f.reactive), 8);
  put(static_cast<uint64_t>(f.apparent), 8);
  put(f.factor, 4);
  return b;
}

class PublishedPty {
 public:
  // Publishes the pty as `name` under portsDir (created when missing).
  PublishedPty(const QString& portsDir, const QString& name) {
    char slave[256] = {};
    if (openpty(&master_, &slaveFd_, slave, nullptr, nullptr) != 0) return;
    // The slave stays open here too, so that the line never hangs up between connections.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    QDir().mkpath(portsDir);
    link_ = portsDir + QLatin1Char('/') + name;
    QFile::remove(link_);
    ok_ = QFile::link(QString::fromLocal8Bit(slave), link_);
  }
  ~PublishedPty() {
    QFile::remove(link_);
    if (slaveFd_ >= 0) close(slaveFd_);
    if (master_ >= 0) close(master_);
  }
  PublishedPty(const PublishedPty&) = delete;
  PublishedPty& operator=(const PublishedPty&) = delete;

  bool ok() const { return ok_; }

  bool send(const RawFrame& f) {
    const auto bytes = encodeFrame(f);
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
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
  QString link_;
  bool ok_ = false;
};
