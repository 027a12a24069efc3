// acfront-sim: the meter firmware (main, both interrupt handlers, the engine) running on
// the simulated board, fed by a synthetic signal or a file of raw ADC pairs, with its
// serial line on a pseudo-terminal or on standard input and output.
#include <fcntl.h>
#include <sys/stat.h>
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
#include "calibration_line.h"
#include "host_board.h"
#include "firmware/sim/options.h"
#include "pair_file.h"
#include "result_frame.h"
#include "serial_port.h"
#include "sim_ports.h"
#include "stop_request.h"
#include "synth_signal.h"

namespace {

using acfront_sim::Options;
using acfront_sim::PairFile;
namespace stop = acfront_sim::stop;

// What the ADC sees of the load: the current later by the phase error.
ac_signal::Waveform seenWaveform(const Options& o) {
  ac_signal::Waveform w = o.waveform;
  w.phaseDeg += o.iPhaseErrorDeg;
  return w;
}

// The meter's front end with the board's gain errors.
ac_signal::FrontEnd seenFrontEnd(const Options& o) {
  ac_signal::FrontEnd fe = ac_signal::FrontEnd::meter(o.adcOffset);
  fe.countsPerVolt *= 1.0 + o.vGainErrorPct / 100.0;
  fe.countsPerAmpere *= 1.0 + o.iGainErrorPct / 100.0;
  return fe;
}

class Simulation final : public host_board::Environment {
 public:
  Simulation(const Options& o, acfront_sim::SerialPort& port, PairFile* file, bool paced)
      : synth_(seenWaveform(o), seenFrontEnd(o)),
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
    // The meter writes whole frames and replies, one after the other: a reply (its CRC holds)
    // is no result frame, so it does not count against --frames.
    chunk_[chunkFill_++] = byte;
    if (chunkFill_ == result_frame::kSize) {
      chunkFill_ = 0;
      calibration_line::Reply reply;
      if (byteLimit_ != UINT64_MAX && calibration_line::decodeReply(chunk_, &reply)) byteLimit_ += result_frame::kSize;
    }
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
    if (stop::requested() || lineGone_ || !txLogError_.empty() || sentBytes_ >= byteLimit_) host_board::stop();
  }

  void flush() {
    if (out_.empty()) return;
    // Nothing beyond the last frame asked for goes out.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(out_.size(), byteLimit_ - sentBytes_));
    if (n > 0 && !port_.write(out_.data(), n)) lineGone_ = true;
    out_.clear();
  }

  // Bytes that went out on the line: counted against --frames and recorded in the log. A
  // failed write to the log ends the run.
  void sent(const uint8_t* data, std::size_t size) {
    sentBytes_ += size;
    if (txLog_ < 0 || !txLogError_.empty()) return;
    while (size > 0) {
      const ssize_t n = ::write(txLog_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        txLogError_ = std::string("writing the transmit log: ") + (n < 0 ? std::strerror(errno) : "nothing written");
        host_board::stop();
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
  const std::string& txLogError() const { return txLogError_; }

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
    while (!stop::requested() &&
           clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }

  ac_signal::SyntheticSource synth_;
  PairFile* file_;
  acfront_sim::SerialPort& port_;
  bool paced_;
  uint64_t limit_;
  uint64_t byteLimit_;  // --frames' bytes, and those of the replies among them
  uint8_t chunk_[result_frame::kSize] = {};
  std::size_t chunkFill_ = 0;
  uint64_t sentBytes_ = 0;
  int txLog_ = -1;
  std::string txLogError_;
  uint64_t pairs_ = 0;
  uint64_t triggers_ = 0;
  uint64_t servicePeriod_ = 20;
  bool lineGone_ = false;
  std::vector<uint8_t> out_;
  timespec wallStart_{};
};

// A standard descriptor that is closed gets /dev/null, so that no file opened later takes
// its number (frames written to "standard output" would land in it). True when it was open.
bool keepOpen(int fd) {
  if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return true;
  const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (null >= 0 && null != fd) ::close(null);
  return false;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "acfront-sim: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  keepOpen(STDIN_FILENO);
  const bool outputOpen = keepOpen(STDOUT_FILENO);
  keepOpen(STDERR_FILENO);

  Options options;
  std::string message;
  switch (acfront_sim::parse(argc, argv, options, message)) {
    case acfront_sim::Parsed::Help:
      std::fputs(message.c_str(), stdout);
      return std::fflush(stdout) == 0 && outputOpen ? 0 : 1;
    case acfront_sim::Parsed::Error:
      std::fprintf(stderr, "acfront-sim: %s\n", message.c_str());
      return 2;
    case acfront_sim::Parsed::Run:
      break;
  }
  if (!outputOpen) return fail("standard output is closed");
  if (options.printPortsDir) {
    std::printf("%s\n", sim_ports::directory().c_str());
    return std::fflush(stdout) == 0 ? 0 : fail(std::string("writing standard output: ") + std::strerror(errno));
  }
  const bool toStdout = options.serial == acfront_sim::Serial::Stdout;
  if (!stop::install()) return fail(std::string("cannot watch for signals: ") + std::strerror(errno));

  std::unique_ptr<PairFile> file;
  if (!options.samplesFile.empty()) {
    file = std::make_unique<PairFile>();
    if (!file->open(options.samplesFile, message)) return fail(message);
    if (file->readsStandardInput() && toStdout && !options.start) {
      return fail("--samples reads standard input, so no start byte can arrive there: --stdout then needs --start");
    }
  }

  int txLog = -1;
  if (!options.txLog.empty()) {
    // Truncated only once it is known to be neither the samples nor the frames.
    txLog = ::open(options.txLog.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (txLog < 0) return fail("cannot create " + options.txLog + ": " + std::strerror(errno));
    struct stat log {}, out {};
    if (::fstat(txLog, &log) != 0) return fail("cannot use " + options.txLog + ": " + std::strerror(errno));
    if (file && acfront_sim::sameFile(log, file->identity())) {
      return fail("--tx-log " + options.txLog + " is the file the samples come from");
    }
    if (toStdout && ::fstat(STDOUT_FILENO, &out) == 0 && acfront_sim::sameFile(log, out)) {
      return fail("--tx-log " + options.txLog + " is standard output, where the frames go");
    }
    if (S_ISREG(log.st_mode) && ::ftruncate(txLog, 0) != 0) {
      return fail("cannot truncate " + options.txLog + ": " + std::strerror(errno));
    }
  }

  std::unique_ptr<acfront_sim::SerialPort> port;
  acfront_sim::PtyPort* pty = nullptr;
  if (!toStdout) {
    auto owned = std::make_unique<acfront_sim::PtyPort>();
    pty = owned.get();
    const std::string name =
        options.name.empty() ? "meter-" + std::to_string(::getpid()) : options.name;
    if (!owned->open(name, message)) return fail(message);
    std::printf("acfront-sim: serial port %s\n", owned->device().c_str());
    std::printf("acfront-sim: published for acdesk as \"%s\" (%s)\n", name.c_str(),
                owned->link().c_str());
    if (std::fflush(stdout) != 0) return fail(std::string("writing standard output: ") + std::strerror(errno));
    owned->setBackPressure(options.fast);
    port = std::move(owned);
  } else {
    port = std::make_unique<acfront_sim::StdioPort>(!(file && file->readsStandardInput()));
  }

  const bool paced = !options.fast && !(file && toStdout);
  auto sim = std::make_unique<Simulation>(options, *port, file.get(), paced);
  sim->setTxLog(txLog);
  port->onSent = [s = sim.get()](const uint8_t* data, std::size_t size) { s->sent(data, size); };

  host_board::reset(sim.get());
  host_board::setFactoryAdcOffset(options.adcOffset);
  if (!options.flashFile.empty() && !host_board::keepFlashIn(options.flashFile.c_str(), message)) return fail(message);
  if (options.start) host_board::receive(result_frame::kStartByte);

  const host_board::End end = host_board::run(acfront_main);
  sim->flush();
  // Closing the pty would discard what the PC has not read yet.
  if (options.frames > 0 && pty != nullptr) pty->waitUntilClosed();
  if (txLog >= 0) {
    ::close(txLog);
    std::fprintf(stderr, "acfront-sim: %llu bytes went out on the line, %llu were lost\n",
                 static_cast<unsigned long long>(sim->sentBytes()), static_cast<unsigned long long>(port->lost()));
  }
  const std::string lineError = port->error();
  port.reset();  // withdraws the published link

  // Everything that was not used as asked for fails the run; a stop request does not.
  int status = 0;
  if (!lineError.empty()) status = fail(lineError);
  if (!sim->txLogError().empty()) status = fail(sim->txLogError());
  if (file && !file->error().empty()) status = fail(file->error());
  if (end == host_board::End::Returned) status = fail("the firmware's main returned");
  // The simulated board cannot start the firmware again: a reset ends the run as a failure.
  if (end == host_board::End::WatchdogReset) status = fail("the firmware hung: the watchdog reset the meter");
  if (end == host_board::End::SoftwareReset) status = fail("the firmware reset the meter (a fault it recorded)");
  return status;
}
