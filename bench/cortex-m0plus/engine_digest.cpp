// acfront-engine-digest: the firmware built for the host, on the simulated board, fed the
// pairs of a samples file; prints the digests of state_digest.h, folded after every ADC
// interrupt as acfront-emu --digest folds them for the image, so that the two can be
// compared pair by pair.
//
//   acfront-engine-digest --samples FILE [--trim N] [--digest-trace]
//                         [--start-at S] [--rx-at S:HEX ...] [--flash FILE] [--tx FILE]
//
// With --start-at or --rx-at the bytes from the PC arrive as acfront-emu delivers them to the
// image (S seconds after the timer start); --tx writes the bytes the firmware sent, so that
// frames and replies can be compared with the image's.
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "board.h"
#include "emulated_board.h"
#include "host_board.h"
#include "meter.h"
#include "result_frame.h"
#include "samples.h"
#include "state_digest.h"

namespace {

struct Variable {
  const char* name;
  const volatile void* address;  // some of them are volatile
  size_t size;
};

// The engine's variables that the digests read, by the names they have in the image.
const Variable kVariables[] = {
    {"I_dc_estimate", &I_dc_estimate, sizeof I_dc_estimate},
    {"V_dc_estimate", &V_dc_estimate, sizeof V_dc_estimate},
    {"phAISamples", phAISamples, sizeof phAISamples},
    {"phAVSamples", phAVSamples, sizeof phAVSamples},
    {"emPhaseBackground", emPhaseBackground, sizeof emPhaseBackground},
    {"emMetrologyPing", emMetrologyPing, sizeof emMetrologyPing},
    {"emMetrologyPong", emMetrologyPong, sizeof emMetrologyPong},
    {"emMetrologyPingArray", emMetrologyPingArray, sizeof emMetrologyPingArray},
    {"emMetrologyPongArray", emMetrologyPongArray, sizeof emMetrologyPongArray},
    {"emPhaseResult", emPhaseResult, sizeof emPhaseResult},
};

const Variable& variable(const char* name) {
  for (const auto& v : kVariables)
    if (std::string(v.name) == name) return v;
  std::fprintf(stderr, "acfront-engine-digest: no variable %s\n", name);
  std::exit(2);
}

class HostMemory final : public state_digest::Memory {
 public:
  void read(const char* name, size_t offset, void* out, size_t size) override {
    const auto* from = static_cast<const volatile uint8_t*>(variable(name).address) + offset;
    auto* to = static_cast<uint8_t*>(out);
    for (size_t k = 0; k < size; ++k) to[k] = from[k];
  }
  int64_t pointerInto(const char* name, size_t index, const char* array) override {
    uintptr_t p = 0;
    read(name, index * sizeof(void*), &p, sizeof p);
    const Variable& a = variable(array);
    const auto begin = reinterpret_cast<uintptr_t>(a.address);
    return p >= begin && p < begin + a.size ? static_cast<int64_t>(p - begin) : -1;
  }
};

class Feed final : public host_board::Environment {
 public:
  Feed(std::vector<uint16_t> pairs, bool trace, std::vector<emu::ReceivedRun> rx)
      : pairs_(std::move(pairs)), trace_(trace), rx_(std::move(rx)) {}
  void beforeTrigger(uint64_t tick) override {
    const host_board::Record& r = host_board::record();
    if (!r.timerRunning) return;
    for (emu::ReceivedRun& run : rx_) {
      const auto due = r.timerStartTick + static_cast<uint64_t>(run.atSeconds * host_board::kTicksPerSecond);
      if (run.bytes.empty() || tick < due) continue;
      for (uint8_t b : run.bytes) host_board::receive(b);
      run.bytes.clear();
    }
  }
  void transmitted(uint8_t byte, uint64_t) override { sent_.push_back(byte); }
  const std::vector<uint8_t>& sent() const { return sent_; }
  bool nextPair(uint64_t, uint16_t& mem0, uint16_t& mem1) override {
    if (next_ + 1 >= pairs_.size()) return false;
    mem0 = pairs_[next_];
    mem1 = pairs_[next_ + 1];
    next_ += 2;
    return true;
  }
  void afterAdcInterrupt() override {
    digests_.afterInterrupt(memory_);
    ++interrupts_;
    if (trace_) std::fprintf(stderr, "irq %" PRIu64 " digest %016" PRIx64 "\n", interrupts_, digests_.interruptState());
  }
  const state_digest::Digests& digests() const { return digests_; }
  uint64_t interrupts() const { return interrupts_; }

 private:
  std::vector<uint16_t> pairs_;
  size_t next_ = 0;
  bool trace_;
  std::vector<emu::ReceivedRun> rx_;
  std::vector<uint8_t> sent_;
  HostMemory memory_;
  state_digest::Digests digests_;
  uint64_t interrupts_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string samples;
  int16_t trim = 0;
  bool trace = false;
  CLI::App app{"acfront-engine-digest: the host engine's state digests for a samples file", "acfront-engine-digest"};
  app.add_option("--samples", samples, "little-endian uint16 pairs, current first")->required()->check(CLI::ExistingFile);
  app.add_option("--trim", trim, "factory ADC offset trim of the chip, counts (default 0)");
  app.add_flag("--digest-trace", trace, "the interrupt-state digest after every interrupt on standard error");
  double startAt = -1.0;
  std::vector<std::string> rxTexts;
  std::string flash, tx;
  app.add_option("--start-at", startAt, "the start byte arrives S seconds after the timer start (default: none)")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--rx-at", rxTexts, "S:HEX: the bytes HEX arrive from S seconds after the timer start on (repeatable)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            emu::ReceivedRun run;
            return emu::rxRunOf(text, run) ? std::string() : "invalid value '" + text + "': S:HEX";
          },
          ""));
  app.add_option("--flash", flash, "the two calibration sectors in FILE (created erased when missing)");
  app.add_option("--tx", tx, "write the bytes the firmware sent to FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  try {
    std::vector<emu::ReceivedRun> rx;
    if (startAt >= 0.0) rx.push_back({startAt, {result_frame::kStartByte}});
    for (const std::string& text : rxTexts) {
      emu::ReceivedRun run;
      emu::rxRunOf(text, run);
      rx.push_back(run);
    }
    Feed feed(emu::readSamples(samples), trace, std::move(rx));
    host_board::reset(&feed);
    host_board::setFactoryAdcOffset(trim);
    std::string error;
    if (!flash.empty() && !host_board::keepFlashIn(flash.c_str(), error)) throw std::runtime_error(error);
    host_board::run(acfront_main);
    if (!tx.empty()) emu::writeBytes(tx, feed.sent());
    std::printf("adc_irqs=%" PRIu64 "\n", feed.interrupts());
    std::printf("isr_digest=%016" PRIx64 "\n", feed.digests().interruptState());
    std::printf("result_digest=%016" PRIx64 "\n", feed.digests().results());
    std::printf("hand_overs=%" PRIu64 "\n", feed.digests().handOvers());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "acfront-engine-digest: %s\n", e.what());
    return 2;
  }
}
