// The PC side of the simulated meter's serial line: a published pseudo-terminal, or the
// process's standard input and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sim_ports.h"

namespace acfront_sim {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Bytes the PC has sent, without waiting; 0 when there are none.
  virtual std::size_t read(uint8_t* buffer, std::size_t size) = 0;
  // Bytes the meter sends. False when the line is gone for good or a stop was requested
  // (the run should end); error() then tells which.
  virtual bool write(const uint8_t* data, std::size_t size) = 0;
  // Why the line failed; empty while it works (and after a stop request).
  const std::string& error() const { return error_; }

  // Called with each run of bytes that went out on the line (bytes lost are not).
  std::function<void(const uint8_t*, std::size_t)> onSent;
  // Bytes the meter sent that never went out: nobody had the port open, or the line was full.
  uint64_t lost() const { return lost_; }

 protected:
  void sent(const uint8_t* data, std::size_t size) {
    if (onSent) onSent(data, size);
  }
  uint64_t lost_ = 0;
  std::string error_;
};

// A pseudo-terminal whose slave side acdesk opens, published as a simulated meter's port
// (sim_ports.h). Like a real line, bytes sent while no program has the port open are lost,
// and the meter goes on when the PC closes and reopens.
class PtyPort final : public SerialPort {
 public:
  PtyPort() = default;
  ~PtyPort() override;
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  bool open(const std::string& name, std::string& error);
  // Withdraws the published link (also done by the destructor).
  void close();
  // On: while the PC has the port open, a full line buffer makes write() wait for the PC
  // to read instead of losing the bytes (for runs faster than real time).
  void setBackPressure(bool on) { backPressure_ = on; }
  // Returns once the PC has closed the port (at once when it has it closed) or a stop is
  // requested.
  void waitUntilClosed();

  const std::string& device() const { return device_; }
  const std::string& link() const { return publication_.link(); }

  std::size_t read(uint8_t* buffer, std::size_t size) override;
  bool write(const uint8_t* data, std::size_t size) override;

 private:
  bool connected();
  // Waits until the line takes bytes again; false when the PC closed it or a stop came.
  bool waitWritable();

  int master_ = -1;
  bool backPressure_ = false;
  std::string device_;
  sim_ports::Publication publication_;
};

// Standard output carries the meter's bytes; standard input the PC's, unless it is taken
// by the samples (readsInput false).
class StdioPort final : public SerialPort {
 public:
  explicit StdioPort(bool readsInput) : inputOpen_(readsInput) {}
  std::size_t read(uint8_t* buffer, std::size_t size) override;
  bool write(const uint8_t* data, std::size_t size) override;

 private:
  bool inputOpen_;
};

}  // namespace acfront_sim
