// acfront-sim: the meter firmware (main, both interrupt handlers, the engine) running on
// the simulated board, fed by a synthetic signal or a file of raw ADC pairs, with its
// serial line on a pseudo-terminal or on standard input and output.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "board.h"
#include "host_board.h"
#include "options.h"
#include "result_frame.h"
#include "serial_port.h"
#include "synth_signal.h"

namespace {

using acfront_sim::Options;

volatile sig_atomic_t gSignalled = 0;

void onSignal(int) { gSignalled = 1; }

void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Raw pairs from a file: little-endian uint16, memory 0 (current) first.
class PairFile {
 public:
  bool open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    path_ = path;
    return true;
  }
  ~PairFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool next(uint16_t& mem0, uint16_t& mem1) {
    if (pos_ + 4 > fill_) {
      const std::size_t rest = fill_ - pos_;
      std::memmove(buffer_, buffer_ + pos_, rest);
      fill_ = rest + std::fread(buffer_ + rest, 1, sizeof buffer_ - rest, file_);
      pos_ = 0;
      if (fill_ < 4) {
        if (fill_ != 0 && !warned_) {
          std::fprintf(stderr, "acfront-sim: %s: %zu trailing bytes are not a whole pair\n",
                       path_.c_str(), fill_);
          warned_ = true;
        }
        return false;
      }
    }
    const uint8_t* p = buffer_ + pos_;
    mem0 = static_cast<uint16_t>(p[0] | (p[1] << 8));
    mem1 = static_cast<uint16_t>(p[2] | (p[3] << 8));
    pos_ += 4;
    return true;
  }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  uint8_t buffer_[1 << 16] = {};
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  bool warned_ = false;
};

class Simulation final : public host_board::Environment {
 public:
  Simulation(const Options& o, acfront_sim::SerialPort& port, PairFile* file, bool paced)
      : synth_(o.waveform, ac_signal::FrontEnd::meter(o.adcOffset)),
        file_(file),
        port_(port),
        paced_(paced),
        limit_(o.seconds > 0.0 ? static_cast<uint64_t>(std::llround(o.seconds * ac_signal::kSampleRate))
                               : UINT64_MAX),
        byteLimit_(o.frames > 0 ? o.frames * result_frame::kSize : UINT64_MAX) {
    out_.reserve(1 << 16);
    // Paced: serve the line every 5 ms of simulated time; otherwise every simulated second.
    servicePeriod_ = paced ? 20 : 4000;
    clock_gettime(CLOCK_MONOTONIC, &wallStart_);
  }

  bool nextPair(uint64_t, uint16_t& mem0, uint16_t& mem1) override {
    if (pairs_ >= limit_) return false;
    if (file_ != nullptr) {
      if (!file_->next(mem0, mem1)) return false;
    } else {
      synth_.next(mem0, mem1);
    }
    ++pairs_;
    return true;
  }

  void transmitted(uint8_t byte, uint64_t) override {
    out_.push_back(byte);
    if (out_.size() >= (1u << 16)) flush();
  }

  void beforeTrigger(uint64_t tick) override {
    // The first trigger too, so that bytes already waiting arrive before the first interval.
    if (++triggers_ % servicePeriod_ != 1 % servicePeriod_) return;
    if (paced_) waitUntil(tick);
    service();
  }

  // Sends what the meter has transmitted and hands the PC's bytes to the receiver.
  void service() {
    flush();
    uint8_t in[256];
    for (;;) {
      const std::size_t n = port_.read(in, sizeof in);
      if (n == 0) break;
      for (std::size_t k = 0; k < n; ++k) host_board::receive(in[k]);
    }
    if (gSignalled != 0 || lineGone_ || sentBytes_ >= byteLimit_) host_board::stop();
  }

  void flush() {
    if (out_.empty()) return;
    // Nothing beyond the last frame asked for goes out.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(out_.size(), byteLimit_ - sentBytes_));
    if (n > 0 && !port_.write(out_.data(), n)) lineGone_ = true;
    out_.clear();
  }

  // Bytes that went out on the line: counted against --frames and recorded in the log.
  void sent(const uint8_t* data, std::size_t size) {
    sentBytes_ += size;
    if (txLog_ < 0) return;
    while (size > 0) {
      const ssize_t n = ::write(txLog_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "acfront-sim: writing the transmit log: %s\n", std::strerror(errno));
        txLog_ = -1;
        return;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  // `fd` stays the caller's; written unbuffered, so the file is whole at any moment.
  void setTxLog(int fd) { txLog_ = fd; }

  uint64_t pairs() const { return pairs_; }
  uint64_t sentBytes() const { return sentBytes_; }

 private:
  // Sleeps until the wall clock has reached the simulated time `tick` since the start.
  void waitUntil(uint64_t tick) {
    const uint64_t ns = tick / 96 * 1000 + (tick % 96) * 1000 / 96;  // 96 ticks per us
    timespec deadline = wallStart_;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000u);
    deadline.tv_nsec += static_cast<long>(ns % 1000000000u);
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_nsec -= 1000000000L;
      ++deadline.tv_sec;
    }
    while (gSignalled == 0 &&
           clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }

  ac_signal::SyntheticSource synth_;
  PairFile* file_;
  acfront_sim::SerialPort& port_;
  bool paced_;
  uint64_t limit_;
  uint64_t byteLimit_;
  uint64_t sentBytes_ = 0;
  int txLog_ = -1;
  uint64_t pairs_ = 0;
  uint64_t triggers_ = 0;
  uint64_t servicePeriod_ = 20;
  bool lineGone_ = false;
  std::vector<uint8_t> out_;
  timespec wallStart_{};
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  switch (acfront_sim::parse(argc, argv, options, error)) {
    case acfront_sim::Parsed::Help:
      std::fputs(acfront_sim::usage(), stdout);
      return 0;
    case acfront_sim::Parsed::Error:
      std::fprintf(stderr, "acfront-sim: %s\n", error.c_str());
      return 2;
    case acfront_sim::Parsed::Run:
      break;
  }

  std::unique_ptr<PairFile> file;
  if (!options.samplesFile.empty()) {
    file = std::make_unique<PairFile>();
    if (!file->open(options.samplesFile, error)) {
      std::fprintf(stderr, "acfront-sim: %s\n", error.c_str());
      return 1;
    }
  }

  int txLog = -1;
  if (!options.txLog.empty()) {
    txLog = ::open(options.txLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (txLog < 0) {
      std::fprintf(stderr, "acfront-sim: cannot create %s: %s\n", options.txLog.c_str(), std::strerror(errno));
      return 1;
    }
  }

  installSignalHandlers();

  std::unique_ptr<acfront_sim::SerialPort> port;
  acfront_sim::PtyPort* pty = nullptr;
  if (options.serial == acfront_sim::Serial::Pty) {
    auto owned = std::make_unique<acfront_sim::PtyPort>();
    pty = owned.get();
    const std::string name =
        options.name.empty() ? "meter-" + std::to_string(::getpid()) : options.name;
    if (!owned->open(name, error)) {
      std::fprintf(stderr, "acfront-sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("acfront-sim: serial port %s\n", owned->device().c_str());
    std::printf("acfront-sim: published for acdesk as \"%s\" (%s)\n", name.c_str(),
                owned->link().c_str());
    std::fflush(stdout);
    owned->setBackPressure(options.fast);
    port = std::move(owned);
  } else {
    port = std::make_unique<acfront_sim::StdioPort>();
  }

  const bool paced = !options.fast && !(file && options.serial == acfront_sim::Serial::Stdout);
  auto sim = std::make_unique<Simulation>(options, *port, file.get(), paced);
  sim->setTxLog(txLog);
  port->onSent = [s = sim.get()](const uint8_t* data, std::size_t size) { s->sent(data, size); };

  host_board::reset(sim.get());
  host_board::setFactoryAdcOffset(options.adcOffset);
  if (options.start) host_board::receive(result_frame::kStartByte);

  const host_board::End end = host_board::run(acfront_main);
  sim->flush();
  // Closing the pty would discard what the PC has not read yet.
  if (options.frames > 0 && pty != nullptr) pty->waitUntilClosed(gSignalled);
  if (txLog >= 0) {
    ::close(txLog);
    std::fprintf(stderr, "acfront-sim: %llu bytes went out on the line, %llu were lost\n",
                 static_cast<unsigned long long>(sim->sentBytes()), static_cast<unsigned long long>(port->lost()));
  }
  port.reset();  // removes the published link

  if (end == host_board::End::Returned) {
    std::fprintf(stderr, "acfront-sim: the firmware's main returned\n");
    return 1;
  }
  return 0;
}
