// The meter's energy registers on the serial line and in their flash record: the read and
// reset commands (opcodes kReadRegisters and kResetRegisters of calibration_line::Opcode, same
// framing and CRC as the calibration commands), their reply (same header, size and CRC as a
// calibration reply), and the exact arithmetic by which the meter accumulates them. Everything
// is constexpr on caller-owned bytes or words (no heap), for the firmware, the PC and the tests.
//
// Units. A frame's active power counts 1/512 W and its reactive power 1/512 var; an interval
// lasts n sample pairs of 1/4000 s. P x n is therefore energy in 1/2,048,000 J (var s for Q):
// kUnitsPerJoule. A register counts whole kRegisterUnit (1 mWh, 1 mvarh = 7,372,800 of those
// units); what is left below one register unit is carried in the register's remainder, so that
// register x kUnitsPerRegister + remainder is exactly the sum of P x n of its intervals.
#pragma once

#include <cstdint>

#include "calibration_line.h"

namespace energy_line {

inline constexpr uint32_t kSampleHz = 4000;
inline constexpr uint32_t kPowerPerWatt = 512;
inline constexpr uint64_t kUnitsPerJoule = uint64_t{kSampleHz} * kPowerPerWatt;  // 2,048,000
// 1 mWh = 3.6 J. 7,372,800 = 225 x 2^15: the carry divides by 225 after a shift by 15 bits,
// a 32-bit division on the meter.
inline constexpr uint32_t kUnitsPerRegister = 7'372'800;
inline constexpr uint32_t kUnitShift = 15;
inline constexpr uint32_t kUnitOdd = 225;
static_assert(uint64_t{kUnitOdd} << kUnitShift == kUnitsPerRegister);
static_assert(kUnitsPerJoule * 36 / 10 == kUnitsPerRegister);
inline constexpr double kRegisterWh = 0.001;  // one register unit in Wh (varh)

// The test output (a pin, an LED on a board) pulses kPulsesPerKWh times per kWh of active
// energy, import and export alike: one pulse per kRegisterUnitsPerPulse register units, counted
// from the registers' own whole units, so the pulses carry the registers' exact remainder.
// 10,000/kWh: 0.1 Wh a pulse, 2.8 pulses/s at 1 kW and 64/s at 23 kW (below the output's
// 250/s), and a pulse within 6 minutes at the starting current.
inline constexpr uint32_t kPulsesPerKWh = 10'000;
inline constexpr uint32_t kRegisterUnitsPerPulse = 1'000'000 / kPulsesPerKWh;  // 0.1 Wh in mWh
static_assert(kRegisterUnitsPerPulse * kPulsesPerKWh == 1'000'000);

// The four registers, in the order of the reply and the record. Signs as the frame has them:
// a load drawing power reads negative active power, and negative reactive power when it is
// inductive (readings/energy.h integrates the same way).
enum Register : uint8_t {
  kImport = 0,   // active energy, P < 0
  kExport = 1,   // active energy, P > 0
  kLagging = 2,  // reactive energy, Q < 0 (inductive load)
  kLeading = 3,  // reactive energy, Q > 0 (capacitive load)
};
inline constexpr uint8_t kRegisters = 4;

// One register: whole units and the remainder below one unit (always < kUnitsPerRegister).
struct Count {
  uint64_t units = 0;
  uint32_t remainder = 0;

  constexpr bool operator==(const Count&) const = default;
};

// The largest |P| or |Q| an interval adds, in frame counts: 2^31 / 512 W, 4 MW, far beyond
// what the front end can measure; a larger value (no true reading) adds this much.
inline constexpr uint32_t kMaxPower = 0x7FFFFFFFu;

// Adds `magnitude` x `pairs` (frame counts x sample pairs) to `c`, exactly: the product is
// below 2^47, the carry a 32-bit division by kUnitOdd. Not inlined: the meter calls it for
// both kinds of energy from one copy.
[[gnu::noinline]] constexpr void add(Count& c, uint32_t magnitude, uint16_t pairs) {
  const uint64_t sum = uint64_t{magnitude} * pairs + c.remainder;
  const auto high = static_cast<uint32_t>(sum >> kUnitShift);  // < 2^32
  const uint32_t whole = high / kUnitOdd;
  c.units += whole;
  c.remainder = static_cast<uint32_t>(sum - (uint64_t{whole * kUnitOdd} << kUnitShift));
}

// |v| as add() takes it.
constexpr uint32_t magnitudeOf(int64_t v) {
  const uint64_t m = v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return m > kMaxPower ? kMaxPower : static_cast<uint32_t>(m);
}

// One interval's P and Q (frame counts) over `pairs` sample pairs into the registers.
constexpr void addInterval(Count* registers, int64_t activePower, int64_t reactivePower, uint16_t pairs) {
  if (activePower != 0) add(registers[activePower < 0 ? kImport : kExport], magnitudeOf(activePower), pairs);
  if (reactivePower != 0) add(registers[reactivePower < 0 ? kLagging : kLeading], magnitudeOf(reactivePower), pairs);
}

// ---- Commands -----------------------------------------------------------------------------

// kReadRegisters: no argument. kResetRegisters: the four bytes of kResetKey after the opcode,
// so that neither a stray byte nor a read with a damaged opcode resets (the CRC also holds).
inline constexpr uint32_t kResetKey = 0x52455345u;  // "ESER" little-endian: 'E','S','E','R'
inline constexpr uint8_t kResetBody = 1 + 4;
static_assert(kResetBody <= calibration_line::kMaxCommandBody);

// A whole command into out[] (at least 4 + kResetBody bytes); returns its size.
constexpr uint8_t encodeCommand(bool reset, uint8_t* out) {
  const uint8_t body = reset ? kResetBody : 1;
  out[0] = calibration_line::kCommandHeader;
  out[1] = body;
  out[2] = reset ? calibration_line::kResetRegisters : calibration_line::kReadRegisters;
  if (reset) calibration_line::putWord(out + 3, kResetKey);
  const uint16_t crc = calibration_line::crc16(out + 1, 1u + body);
  out[2 + body] = static_cast<uint8_t>(crc);
  out[3 + body] = static_cast<uint8_t>(crc >> 8);
  return static_cast<uint8_t>(4 + body);
}

// ---- Reply --------------------------------------------------------------------------------

// calibration_line::kReplySize bytes: header 0xA6, opcode (kReadRegisters or
// kResetRegisters), status (calibration_line::kDone; kFlashFailed when a reset's record did
// not read back: the registers in RAM are reset all the same), then the four registers'
// whole units, 48 bits each (the low 48 bits; 2^48 mWh is 281 GWh), the intervals since this
// start (uint32), the count of starts and of resets (uint16 each, the low 16 bits), one byte
// 0, and the CRC-16 of everything before it.
inline constexpr uint8_t kReplyRegisters = 3;  // 4 x 6 bytes
inline constexpr uint8_t kRegisterBytes = 6;
inline constexpr uint8_t kReplyIntervals = kReplyRegisters + kRegisters * kRegisterBytes;  // 27
inline constexpr uint8_t kReplyStarts = kReplyIntervals + 4;                               // 31
inline constexpr uint8_t kReplyResets = kReplyStarts + 2;                                  // 33
static_assert(kReplyResets + 2 <= calibration_line::kReplyCrc);
inline constexpr uint64_t kRegisterMask = (uint64_t{1} << 48) - 1;

struct Reading {
  uint8_t opcode = 0;
  uint8_t status = 0;
  uint64_t units[kRegisters] = {};  // mWh, mWh, mvarh, mvarh
  uint32_t intervals = 0;           // since this start
  uint16_t starts = 0;
  uint16_t resets = 0;

  constexpr bool operator==(const Reading&) const = default;
};

// The reply from its fields: unitsOf(k) the whole units of register k (their low 48 bits are
// sent). The meter encodes from its registers in place; a PC or a test from a Reading.
template <typename UnitsOf>
constexpr void encodeReplyFields(uint8_t opcode, uint8_t status, UnitsOf unitsOf, uint32_t intervals, uint16_t starts,
                                 uint16_t resets, uint8_t* out) {
  for (uint8_t k = 0; k < calibration_line::kReplySize; ++k) out[k] = 0;
  out[0] = calibration_line::kReplyHeader;
  out[calibration_line::kReplyOpcode] = opcode;
  out[calibration_line::kReplyStatus] = status;
  for (uint8_t k = 0; k < kRegisters; ++k) {
    uint8_t* at = out + kReplyRegisters + k * kRegisterBytes;
    const uint64_t units = unitsOf(k);
    calibration_line::putWord(at, static_cast<uint32_t>(units));
    const auto high = static_cast<uint32_t>(units >> 32);
    at[4] = static_cast<uint8_t>(high);
    at[5] = static_cast<uint8_t>(high >> 8);
  }
  calibration_line::putWord(out + kReplyIntervals, intervals);
  out[kReplyStarts] = static_cast<uint8_t>(starts);
  out[kReplyStarts + 1] = static_cast<uint8_t>(starts >> 8);
  out[kReplyResets] = static_cast<uint8_t>(resets);
  out[kReplyResets + 1] = static_cast<uint8_t>(resets >> 8);
  calibration_line::sealReply(out);
}

constexpr void encodeReply(const Reading& r, uint8_t* out) {
  encodeReplyFields(r.opcode, r.status, [&r](uint8_t k) { return r.units[k]; }, r.intervals, r.starts, r.resets, out);
}

constexpr bool isRegisterOpcode(uint8_t op) {
  return op == calibration_line::kReadRegisters || op == calibration_line::kResetRegisters;
}

// True, with *r filled, when in[0..kReplySize) is a register reply whose CRC holds.
constexpr bool decodeReply(const uint8_t* in, Reading* r) {
  calibration_line::Reply any;
  if (!calibration_line::decodeReply(in, &any) || !isRegisterOpcode(in[calibration_line::kReplyOpcode])) return false;
  r->opcode = in[calibration_line::kReplyOpcode];
  r->status = in[calibration_line::kReplyStatus];
  for (uint8_t k = 0; k < kRegisters; ++k) {
    const uint8_t* at = in + kReplyRegisters + k * kRegisterBytes;
    r->units[k] = calibration_line::getWord(at) | uint64_t{at[4]} << 32 | uint64_t{at[5]} << 40;
  }
  r->intervals = calibration_line::getWord(in + kReplyIntervals);
  r->starts = static_cast<uint16_t>(in[kReplyStarts] | in[kReplyStarts + 1] << 8);
  r->resets = static_cast<uint16_t>(in[kReplyResets] | in[kReplyResets + 1] << 8);
  return true;
}

// ---- The record in the register log -------------------------------------------------------

// Sixteen 32-bit words, one slot of the register log (firmware/board/flashLog.h): tag,
// sequence, the four registers' units (low word, high word), their four remainders, the
// count of starts (low half) and of resets (high half), the seal.
inline constexpr uint32_t kRecordTag = 0xE4E60001u;  // high half marks the record, low half its version
inline constexpr uint32_t kRecordWords = 16;
inline constexpr uint32_t kRecordUnits = 2;
inline constexpr uint32_t kRecordRemainders = kRecordUnits + 2 * kRegisters;  // 10
inline constexpr uint32_t kRecordCounts = kRecordRemainders + kRegisters;     // 14

struct State {
  Count registers[kRegisters];
  uint16_t starts = 0;
  uint16_t resets = 0;

  constexpr bool operator==(const State&) const = default;
};

// The payload of `s` into words[2..14] and the tag into words[0]; sequence and seal are the
// log's.
constexpr void encodeRecord(const State& s, uint32_t* words) {
  words[0] = kRecordTag;
  for (uint32_t k = 0; k < kRegisters; ++k) {
    words[kRecordUnits + 2 * k] = static_cast<uint32_t>(s.registers[k].units);
    words[kRecordUnits + 2 * k + 1] = static_cast<uint32_t>(s.registers[k].units >> 32);
    words[kRecordRemainders + k] = s.registers[k].remainder;
  }
  words[kRecordCounts] = s.starts | static_cast<uint32_t>(s.resets) << 16;
}

// True, with *s filled, when the words (a record whose seal the log has checked) are a
// register record of this version with remainders below one unit.
constexpr bool decodeRecord(const uint32_t* words, State* s) {
  if (words[0] != kRecordTag) return false;
  for (uint32_t k = 0; k < kRegisters; ++k) {
    if (words[kRecordRemainders + k] >= kUnitsPerRegister) return false;
  }
  for (uint32_t k = 0; k < kRegisters; ++k) {
    s->registers[k].units = words[kRecordUnits + 2 * k] | uint64_t{words[kRecordUnits + 2 * k + 1]} << 32;
    s->registers[k].remainder = words[kRecordRemainders + k];
  }
  s->starts = static_cast<uint16_t>(words[kRecordCounts]);
  s->resets = static_cast<uint16_t>(words[kRecordCounts] >> 16);
  return true;
}

}  // namespace energy_line
