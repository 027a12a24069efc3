// The meter's energy registers: active import and export, reactive lagging and leading,
// accumulated exactly (energy_line.h) once per interval from the P and Q the interval's
// frame carries and the interval's length in sample pairs; kept across power cuts in a log of
// their own (flashLog.h), read and reset over the line.
#pragma once

#include <cstdint>

#include "energy_line.h"
#include "meter.h"

// At start, before sampling: the registers of the log's newest register record (zero when
// there is none), and one more start counted.
void ER_start(void);

// From the foreground, once per interval after the engine computed it: `result`'s P and Q
// over `pairs` sample pairs into the registers; every kSavePairs of meter time the registers
// are saved (when they moved since the last save).
void ER_addInterval(const EM_Phase_Results* result, uint16_t pairs);

// The read (kReadRegisters) or reset (kResetRegisters, `argument` the key's four bytes)
// command: carried out, its reply into out (calibration_line::kReplySize bytes). False for a
// reset whose key is wrong, which gets no reply and changes nothing.
bool ER_execute(uint8_t opcode, const uint8_t* argument, uint8_t* out);

// When the supply monitor has begun to warn of a power loss, the registers are saved, once (the
// supply holds up for one record); the next warning counts once the supply has been back.
void ER_checkSupply(void);

// The test output, one tick: a pulse owed begins (pin high) when none is under way; a pulse
// is high for kPulseTicks and the pin then low for at least kPulseTicks, 2.5 ms each at one
// tick per 0.5 ms (at least 2 ms: a tick may come late while an interval is computed), at most
// 200 pulses/s. The pulses an interval owes go out as a burst after it.
inline constexpr uint8_t kPulseTicks = 5;
void ER_testOutput(void);

// From the foreground loop at every pass (twice per sample pair): ER_testOutput and
// ER_checkSupply at every kSupplyCheckPasses-th, every 0.5 ms; a call at each pass would cost
// 0.8 % of the CPU.
inline constexpr uint8_t kSupplyCheckPasses = 4;
extern uint8_t erSupplyPasses;
[[gnu::always_inline]] inline void ER_pass(void) {
  if (++erSupplyPasses < kSupplyCheckPasses) return;
  erSupplyPasses = 0;
  ER_testOutput();
  ER_checkSupply();
}

// Saves the registers now. True when the record reads back, or when the newest record already
// holds them.
bool ER_save(void);

// The registers and counts, for the board's tests.
const energy_line::State& ER_state(void);
uint32_t ER_intervals(void);

// Meter time between timed saves: 15 minutes of sample pairs.
inline constexpr uint32_t kSavePairs = 15u * 60u * energy_line::kSampleHz;
