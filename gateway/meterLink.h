// One meter on one serial line: open, start byte, frames, reopen once a second after a
// failure. Lives in the gateway's main thread and reports through callbacks.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "options.h"

class COM;

class MeterLink : public QObject {
  Q_OBJECT

 public:
  struct Callbacks {
    // Each decoded reading, with the wall-clock time (ms since the epoch, UTC) of its read.
    std::function<void(const meterData&, int64_t wallMs)> reading;
    // Online from the first frame after an open; offline after a failure or a silence.
    std::function<void(bool online)> availability;
    std::function<void(const std::string&)> log;
  };

  MeterLink(MeterSpec spec, Callbacks callbacks, QObject* parent = nullptr);
  ~MeterLink() override;

  // Opens the line now, or keeps trying once a second.
  void start();
  // Closes the line; nothing more is reported.
  void stop();

  const MeterSpec& spec() const { return spec_; }
  bool online() const { return online_; }
  // Where the line is: the device, or where the simulated meter is published.
  std::string devicePath() const;

  static constexpr int reopenMs = 1000;
  // No frame for this long: offline, and the start byte goes out again (a meter that was
  // reset waits for it).
  static constexpr int silenceMs = 5000;

 private:
  void tryOpen();
  void readBytes();
  void checkPartial();
  void checkSilence();
  void fail(const std::string& why);
  void setOnline(bool online);
  void problem(const std::string& text);
  bool sendStartByte();

  MeterSpec spec_;
  Callbacks cb_;
  std::unique_ptr<COM> com_;
  FrameReader reader_;
  std::vector<meterData> decoded_;
  QTimer reopen_;
  QTimer partial_;  // a partial chunk is dropped only after real silence
  QTimer silence_;
  int64_t lastFrameMs_ = 0;  // monotonic
  int64_t lastReadMs_ = 0;
  int64_t lastStartByteMs_ = 0;
  uint64_t badSeen_ = 0;     // chunks dropped for their header, at the last report
  bool open_ = false;
  bool online_ = false;
  bool stopped_ = true;
  std::string lastProblem_;
};
