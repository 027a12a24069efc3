// The engine's state after each ADC interrupt, folded into digests that come out the same for
// the Cortex-M0+ image (read from the emulator's memory) and for the engine built for the host
// (read from its variables), so that two runs on the same pairs can be compared after every
// pair. Records are folded field by field (padding does not count), pointers as positions in
// the arrays they point into (addresses do not count). The field offsets are the engine's own
// (meter.h); its records hold no pointers, so they are the same on both.
//
//   interrupt state, after every ADC interrupt: the DC filter states, the samples of the
//     newest pair, the background record, which record is in the ping slot, and that record;
//   results, at every hand-over: the phase results as the foreground left them (those of the
//     interval before) and the record just handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "meter.h"

namespace state_digest {

// The engine's variables, by their names in the image.
class Memory {
 public:
  virtual void read(const char* variable, size_t offset, void* out, size_t size) = 0;
  // Word `index` (pointer-sized) of `variable` as a byte offset into `array`; -1 when it
  // points elsewhere (or is null).
  virtual int64_t pointerInto(const char* variable, size_t index, const char* array) = 0;

 protected:
  ~Memory() = default;
};

class Digests {
 public:
  void afterInterrupt(Memory& m) {
    fold(isr_, m, "I_dc_estimate", 0, 8);
    fold(isr_, m, "V_dc_estimate", 0, 8);
    fold(isr_, m, "phAISamples", 0, sizeof phAISamples);
    fold(isr_, m, "phAVSamples", 0, sizeof phAVSamples);
    foldBackground(isr_, m);
    const int ping = record(m, "emMetrologyPingArray");
    foldValue(isr_, ping);
    if (ping >= 0) foldMetrology(isr_, m, kRecords[ping]);

    const int pong = record(m, "emMetrologyPongArray");
    if (pong != lastPong_) {
      lastPong_ = pong;
      foldResults(results_, m);
      if (pong >= 0) foldMetrology(results_, m, kRecords[pong]);
      ++handOvers_;
    }
  }

  uint64_t interruptState() const { return isr_; }
  uint64_t results() const { return results_; }
  // Hand-overs seen (the first pong slot counts as one).
  uint64_t handOvers() const { return handOvers_; }

 private:
  static constexpr uint64_t kBasis = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits

  static void foldBytes(uint64_t& h, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t k = 0; k < size; ++k) h = (h ^ p[k]) * 0x100000001b3ull;
  }
  static void fold(uint64_t& h, Memory& m, const char* variable, size_t offset, size_t size) {
    uint8_t buffer[16];
    for (size_t done = 0; done < size; done += sizeof buffer) {
      const size_t n = size - done < sizeof buffer ? size - done : sizeof buffer;
      m.read(variable, offset + done, buffer, n);
      foldBytes(h, buffer, n);
    }
  }
  static void foldValue(uint64_t& h, int64_t v) { foldBytes(h, &v, sizeof v); }

  // The two records that take turns in the ping and pong slots.
  static constexpr const char* kRecords[2] = {"emMetrologyPing", "emMetrologyPong"};

  // Which of the two records element 0 of a slot array points at, or -1.
  static int record(Memory& m, const char* slots) {
    for (int k = 0; k < 2; ++k)
      if (m.pointerInto(slots, 0, kRecords[k]) == 0) return k;
    return -1;
  }

#define AC_FOLD_FIELD(h, m, variable, Type, field) \
  fold(h, m, variable, offsetof(Type, field), sizeof(Type::field))

  static void foldMetrology(uint64_t& h, Memory& m, const char* v) {
    AC_FOLD_FIELD(h, m, v, EM_Metrology, sampleCount);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, actPowDotProd);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, reactPowDotProd);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, vDotProd);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, iDotProd);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, cycleSampleCount);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, reactPowGConst);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, mainPeriod);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, prevMainPeriod);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, oneDivSC);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, prevSampleCount);
    AC_FOLD_FIELD(h, m, v, EM_Metrology, cycleCount);
  }
  static void foldBackground(uint64_t& h, Memory& m) {
    const char* v = "emPhaseBackground";
    AC_FOLD_FIELD(h, m, v, EM_Phase_BG_Results, vDCEstimate);
    AC_FOLD_FIELD(h, m, v, EM_Phase_BG_Results, iDCEstimate);
    AC_FOLD_FIELD(h, m, v, EM_Phase_BG_Results, reactPowPrevV90);
    AC_FOLD_FIELD(h, m, v, EM_Phase_BG_Results, vPrevSample);
    AC_FOLD_FIELD(h, m, v, EM_Phase_BG_Results, rogowskiPrevI90);
    AC_FOLD_FIELD(h, m, v, EM_Phase_BG_Results, iPrevSample);
  }
  static void foldResults(uint64_t& h, Memory& m) {
    const char* v = "emPhaseResult";
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, VRMS);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, IRMS);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, vPeak);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, iPeak);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, powerFactor);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, frequency);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, activePower);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, reactivePower);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, apparentPower);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, activeEnergy);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, reactiveEnergy);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, apparentEnergy);
    AC_FOLD_FIELD(h, m, v, EM_Phase_Results, phaseID);
  }
#undef AC_FOLD_FIELD

  uint64_t isr_ = kBasis;
  uint64_t results_ = kBasis;
  int lastPong_ = -2;  // none seen yet
  uint64_t handOvers_ = 0;
};

}  // namespace state_digest
