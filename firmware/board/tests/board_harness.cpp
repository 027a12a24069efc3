#include "board_harness.h"

#include "board.h"
#include "engine_state.h"
#include "metrology.h"
#include "synth_signal.h"

namespace board_harness {

namespace {

class ScriptedLine final : public host_board::Environment {
 public:
  explicit ScriptedLine(const Scenario& s)
      : scenario_(s), source_(waveform(s), ac_signal::FrontEnd::meter(s.factoryTrim)) {}

  bool nextPair(uint64_t, uint16_t& mem0, uint16_t& mem1) override {
    if (source_.pairsDone() >= scenario_.pairs) return false;
    source_.next(mem0, mem1);
    return true;
  }
  void transmitted(uint8_t byte, uint64_t) override { sent.push_back(byte); }
  void beforeTrigger(uint64_t) override {
    const uint64_t pair = triggers_++;
    for (const SentByte& b : scenario_.line) {
      if (b.atPair == pair && pair != 0) host_board::receive(b.byte);
    }
  }

  std::vector<uint8_t> sent;

 private:
  static ac_signal::Waveform waveform(const Scenario& s) {
    ac_signal::Waveform w;
    w.irms = s.amps;
    w.phaseDeg = s.phaseDeg;
    w.noiseCounts = s.noiseCounts;
    return w;
  }

  const Scenario& scenario_;
  ac_signal::SyntheticSource source_;
  uint64_t triggers_ = 0;
};

}  // namespace

Outcome runFirmware(const Scenario& scenario) {
  engine_state::restore();
  ScriptedLine line(scenario);
  host_board::reset(&line);
  host_board::setFactoryAdcOffset(scenario.factoryTrim);
  if (scenario.failConfiguration) gEmSWConfig.algorithmConfig->freqSampling = 0;
  for (const SentByte& b : scenario.line) {
    if (b.atPair == 0) host_board::receive(b.byte);
  }
  Outcome out;
  out.end = host_board::run(acfront_main);
  out.sent = line.sent;
  return out;
}

}  // namespace board_harness
