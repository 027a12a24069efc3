// Calibration on the serial line: the commands the PC sends, the replies the meter sends
// between result frames, and the calibration record the meter keeps in a flash log of its
// own (two sectors, firmware/board/flashLog.h). Everything is constexpr on caller-owned bytes or words (no heap), for the firmware,
// the PC's calibration library and the tests alike.
//
// Command, PC to meter: kCommandHeader, length n (opcode and argument bytes, 1 to
// kMaxCommandBody), opcode, arguments, CRC-16 of the length byte through the last argument,
// low byte first. Every byte 0x22 still switches the frames on, also inside a command.
//
// Reply, meter to PC: kReplySize bytes, as long as a result frame so that a reader that cuts
// the stream into frames stays in step; the header is not the frame's 0x80, so a reply never
// passes for a reading. It carries the constants in use after the command and ends with the
// CRC-16 of everything before it.
#pragma once

#include <cstdint>

#include "result_frame.h"

namespace calibration_line {

// CRC-16 with polynomial 0x1021, initial value 0xFFFF, no reflection, no final XOR
// ("123456789" gives 0x29B1). Bit by bit: the meter runs it a few times per command.
constexpr uint16_t crc16Step(uint16_t crc, uint8_t byte) {
  crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(byte) << 8));
  for (int bit = 0; bit < 8; ++bit) {
    crc = static_cast<uint16_t>((crc & 0x8000u) != 0 ? (crc << 1) ^ 0x1021u : crc << 1);
  }
  return crc;
}

constexpr uint16_t crc16(const uint8_t* data, uint32_t size, uint16_t crc = 0xFFFFu) {
  for (uint32_t n = 0; n < size; ++n) crc = crc16Step(crc, data[n]);
  return crc;
}

// ---- Commands -----------------------------------------------------------------------------

inline constexpr uint8_t kCommandHeader = 0xC5;

enum Opcode : uint8_t {
  kRead = 0x01,   // no arguments: the constants in use
  kWrite = 0x02,  // a new record's constants (kConstantsSize bytes): stored, then used
  kReset = 0x03,  // no arguments: the built-in constants used from now on
  kStatus = 0x04, // no arguments: the meter's reset cause, last fault and loss counters
                  // (reply layout: meter_status.h)
  // The energy registers (energy_line.h):
  kReadRegisters = 0x05,   // no arguments: the registers and counts
  kResetRegisters = 0x06,  // a four-byte key: the registers to zero, counted
};

// The constants as they travel in a write command and in a reply: four scale factors
// (uint32) and the phase correction (int16), little-endian, in this order.
inline constexpr uint8_t kConstantsSize = 4 * 4 + 2;
inline constexpr uint8_t kMaxCommandBody = 1 + kConstantsSize;
// Header, length, body, CRC.
inline constexpr uint8_t kMaxCommandSize = 2 + kMaxCommandBody + 2;

struct Constants {
  uint32_t voltageSF = 0;
  uint32_t currentSF = 0;
  uint32_t activePowerSF = 0;
  uint32_t reactivePowerSF = 0;
  int16_t phaseCorrection = 0;  // 2^-16 rad, added to the angle of the current

  constexpr bool operator==(const Constants&) const = default;
};

constexpr void putWord(uint8_t* at, uint32_t v) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(v >> (8 * k));
}
constexpr uint32_t getWord(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

constexpr void putConstants(uint8_t* at, const Constants& c) {
  putWord(at, c.voltageSF);
  putWord(at + 4, c.currentSF);
  putWord(at + 8, c.activePowerSF);
  putWord(at + 12, c.reactivePowerSF);
  const uint16_t pc = static_cast<uint16_t>(c.phaseCorrection);
  at[16] = static_cast<uint8_t>(pc);
  at[17] = static_cast<uint8_t>(pc >> 8);
}

constexpr Constants getConstants(const uint8_t* at) {
  Constants c;
  c.voltageSF = getWord(at);
  c.currentSF = getWord(at + 4);
  c.activePowerSF = getWord(at + 8);
  c.reactivePowerSF = getWord(at + 12);
  c.phaseCorrection = static_cast<int16_t>(static_cast<uint16_t>(at[16] | at[17] << 8));
  return c;
}

// The largest phase correction the meter takes: 10 degrees, in 2^-16 rad.
inline constexpr int16_t kMaxPhaseCorrection = 11438;

// Constants the meter takes: the Q24 factors positive as signed 32-bit values (the RMS
// multiply is signed), the Q30 factors not 0, the phase correction within 10 degrees.
constexpr bool acceptable(uint32_t voltageSF, uint32_t currentSF, uint32_t activePowerSF, uint32_t reactivePowerSF,
                          int32_t phaseCorrection) {
  return voltageSF != 0 && voltageSF < 0x80000000u && currentSF != 0 && currentSF < 0x80000000u &&
         activePowerSF != 0 && reactivePowerSF != 0 && phaseCorrection >= -kMaxPhaseCorrection &&
         phaseCorrection <= kMaxPhaseCorrection;
}
constexpr bool acceptable(const Constants& c) {
  return acceptable(c.voltageSF, c.currentSF, c.activePowerSF, c.reactivePowerSF, c.phaseCorrection);
}

// The windows of a write, around the meter's built-in constants: each scale factor within
// kWindowPercent of its built-in value, the phase correction within kMaxPhaseCorrection, and
// each power factor within kWindowPercent of what the voltage and current factors make of the
// built-in one (relative to the built-in factors, P / P0 against V / V0 x I / I0). Boards with
// gain errors up to 10 % and phase errors up to 10 degrees need far less.
inline constexpr uint32_t kWindowPercent = 30;

// The windows as 32-bit edges, worked out once from the built-in constants (constexpr), so
// that the check itself is 32-bit compares and multiplies, as the Cortex-M0+ has them. The
// power check takes each factor down to about 12 bits first (Q24 voltage factors by 12 bits,
// current factors by 8, Q30 power factors by 18; 0.05 % at most for this meter's factors
// within their windows), so that every product stays below 2^32.
struct Windows {
  uint32_t low[4];   // voltage, current, active power, reactive power
  uint32_t high[4];
  int32_t phaseLow;
  int32_t phaseHigh;
  uint32_t rms;           // built-in voltage x current factor, taken down
  uint32_t power[2];      // built-in active and reactive factor, taken down
};

constexpr uint32_t windowRms(uint32_t v, uint32_t i) { return ((v >> 12) * (i >> 8)) >> 12; }

constexpr Windows windowsAround(const Constants& builtIn) {
  const uint32_t f[4] = {builtIn.voltageSF, builtIn.currentSF, builtIn.activePowerSF, builtIn.reactivePowerSF};
  Windows w{};
  for (int k = 0; k < 4; ++k) {
    w.low[k] = static_cast<uint32_t>(uint64_t{f[k]} * (100u - kWindowPercent) / 100u);
    w.high[k] = static_cast<uint32_t>(uint64_t{f[k]} * (100u + kWindowPercent) / 100u);
  }
  w.phaseLow = builtIn.phaseCorrection - kMaxPhaseCorrection;
  w.phaseHigh = builtIn.phaseCorrection + kMaxPhaseCorrection;
  w.rms = windowRms(builtIn.voltageSF, builtIn.currentSF);
  w.power[0] = builtIn.activePowerSF >> 18;
  w.power[1] = builtIn.reactivePowerSF >> 18;
  return w;
}

// kDone when the meter takes `c` (a write's constants) within windows `w`, else the status
// that says why not (kScaleOutOfWindow, kPhaseOutOfWindow, kPowerOutOfWindow).
constexpr uint8_t windowCheck(const Constants& c, const Windows& w);

// A whole command into out[]; returns its size. `constants` only for kWrite.
constexpr uint8_t encodeCommand(Opcode op, const Constants* constants, uint8_t* out) {
  const uint8_t body = op == kWrite ? kMaxCommandBody : 1;
  out[0] = kCommandHeader;
  out[1] = body;
  out[2] = op;
  if (op == kWrite && constants != nullptr) putConstants(out + 3, *constants);
  const uint16_t crc = crc16(out + 1, 1u + body);
  out[2 + body] = static_cast<uint8_t>(crc);
  out[3 + body] = static_cast<uint8_t>(crc >> 8);
  return static_cast<uint8_t>(4 + body);
}

// The body length an opcode must come with; 0 for an unknown opcode.
constexpr uint8_t bodyLengthOf(uint8_t op) {
  if (op == kResetRegisters) return 1 + 4;  // energy_line::kResetBody
  return op == kWrite ? kMaxCommandBody : (op == kRead || op == kReset || op == kStatus || op == kReadRegisters) ? 1 : 0;
}

// ---- Replies ------------------------------------------------------------------------------

inline constexpr uint8_t kReplyHeader = 0xA6;
inline constexpr uint8_t kReplySize = result_frame::kSize;
static_assert(kReplyHeader != result_frame::kHeader, "a reply must never pass for a result frame");

enum Status : uint8_t {
  kDone = 0,         // carried out
  kRejected = 1,     // the constants are outside what the meter accepts; nothing changed
  kFlashFailed = 2,  // the record did not read back; the constants in use before still are
  // Refused writes, nothing changed (see windowCheck):
  kScaleOutOfWindow = 3,  // a scale factor more than kWindowPercent from the built-in one
  kPhaseOutOfWindow = 4,  // a phase correction beyond kMaxPhaseCorrection (10 degrees)
  kPowerOutOfWindow = 5,  // a power factor that does not follow from the voltage and current factors
  // Refused writes and resets, nothing changed:
  kWriteProtected = 6,  // the board's write-enable input (jumper) does not allow it
  kSupplyLow = 7,       // the supply monitor says the supply is too low for a flash command
};

constexpr uint8_t windowCheck(const Constants& c, const Windows& w) {
  const uint32_t f[4] = {c.voltageSF, c.currentSF, c.activePowerSF, c.reactivePowerSF};
  for (int k = 0; k < 4; ++k) {
    if (f[k] < w.low[k] || f[k] > w.high[k]) return kScaleOutOfWindow;
  }
  if (c.phaseCorrection < w.phaseLow || c.phaseCorrection > w.phaseHigh) return kPhaseOutOfWindow;
  // P / P0 within the window of (V / V0) x (I / I0), likewise Q.
  const uint32_t rms = windowRms(c.voltageSF, c.currentSF);
  for (int k = 0; k < 2; ++k) {
    const uint32_t left = (f[2 + k] >> 18) * w.rms * 100u, right = w.power[k] * rms;
    if (left < right * (100u - kWindowPercent) || left > right * (100u + kWindowPercent)) return kPowerOutOfWindow;
  }
  return kDone;
}

enum Source : uint8_t {
  kBuiltIn = 0,  // the image's own constants
  kRecord = 1,   // a valid record of the calibration log
};

// Offsets in the reply.
inline constexpr uint8_t kReplyOpcode = 1;
inline constexpr uint8_t kReplyStatus = 2;
inline constexpr uint8_t kReplySource = 3;
inline constexpr uint8_t kReplyCounter = 4;     // uint32: the record's counter, 0 for built-in
inline constexpr uint8_t kReplyConstants = 8;   // kConstantsSize bytes
inline constexpr uint8_t kReplyCrc = kReplySize - 2;

struct Reply {
  uint8_t opcode = 0;
  uint8_t status = 0;
  uint8_t source = 0;
  uint32_t counter = 0;
  Constants constants;

  constexpr bool operator==(const Reply&) const = default;
};

// The CRC of out[0..kReplyCrc) into its last two bytes.
constexpr void sealReply(uint8_t* out) {
  const uint16_t crc = crc16(out, kReplyCrc);
  out[kReplyCrc] = static_cast<uint8_t>(crc);
  out[kReplyCrc + 1] = static_cast<uint8_t>(crc >> 8);
}

constexpr void encodeReply(const Reply& r, uint8_t* out) {
  for (uint8_t k = 0; k < kReplySize; ++k) out[k] = 0;
  out[0] = kReplyHeader;
  out[kReplyOpcode] = r.opcode;
  out[kReplyStatus] = r.status;
  out[kReplySource] = r.source;
  putWord(out + kReplyCounter, r.counter);
  putConstants(out + kReplyConstants, r.constants);
  sealReply(out);
}

// True, with *r filled, when in[0..kReplySize) is a reply whose CRC holds.
constexpr bool decodeReply(const uint8_t* in, Reply* r) {
  if (in[0] != kReplyHeader) return false;
  const uint16_t crc = crc16(in, kReplyCrc);
  if (in[kReplyCrc] != static_cast<uint8_t>(crc) || in[kReplyCrc + 1] != static_cast<uint8_t>(crc >> 8)) return false;
  r->opcode = in[kReplyOpcode];
  r->status = in[kReplyStatus];
  r->source = in[kReplySource];
  r->counter = getWord(in + kReplyCounter);
  r->constants = getConstants(in + kReplyConstants);
  return true;
}

// ---- The record in the calibration log ----------------------------------------------------

// Eight 32-bit words, one slot of the log: version tag, counter (the log's sequence number),
// the four scale factors, the phase correction (sign-extended), and the CRC-16 of the first
// 28 bytes in the low half with its complement in the high half (an erased word, all ones,
// never matches). A reset appends a record with kBuiltInTag and a payload of zeros: from
// then on the built-in constants are in use.
inline constexpr uint32_t kRecordTag = 0xCA1B0001u;  // high half marks the record, low half its version
inline constexpr uint32_t kBuiltInTag = 0xCA1BFF00u;
inline constexpr uint32_t kRecordWords = 8;

// CRC-16 of the first seven words, each least significant byte first.
constexpr uint16_t recordCrc(const uint32_t* words) {
  uint16_t crc = 0xFFFFu;
  for (uint32_t w = 0; w + 1 < kRecordWords; ++w) {
    for (uint32_t k = 0; k < 4; ++k) crc = crc16Step(crc, static_cast<uint8_t>(words[w] >> (8 * k)));
  }
  return crc;
}

constexpr uint32_t recordSeal(uint16_t crc) {
  return static_cast<uint32_t>(crc) | static_cast<uint32_t>(static_cast<uint16_t>(~crc)) << 16;
}

// A record of the constants as they travel (kConstantsSize bytes at `constants`).
constexpr void encodeRecordFrom(const uint8_t* constants, uint32_t counter, uint32_t* words) {
  words[0] = kRecordTag;
  words[1] = counter;
  for (uint32_t k = 0; k < 4; ++k) words[2 + k] = getWord(constants + 4 * k);
  words[6] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(constants[16] | constants[17] << 8)));
  words[7] = recordSeal(recordCrc(words));
}

constexpr void encodeRecord(const Constants& c, uint32_t counter, uint32_t* words) {
  uint8_t bytes[kConstantsSize] = {};
  putConstants(bytes, c);
  encodeRecordFrom(bytes, counter, words);
}

// The words are a record of this version whose CRC holds, whose phase word is a sign-extended
// 16-bit value and whose constants are acceptable.
constexpr bool recordHolds(const uint32_t* words) {
  if (words[0] != kRecordTag || words[7] != recordSeal(recordCrc(words))) return false;
  const auto pc = static_cast<int32_t>(words[6]);
  return pc >= -32768 && pc <= 32767 && acceptable(words[2], words[3], words[4], words[5], pc);
}

// True, with *c and *counter filled, when the words hold a record (recordHolds).
constexpr bool decodeRecord(const uint32_t* words, Constants* c, uint32_t* counter) {
  if (!recordHolds(words)) return false;
  c->voltageSF = words[2];
  c->currentSF = words[3];
  c->activePowerSF = words[4];
  c->reactivePowerSF = words[5];
  c->phaseCorrection = static_cast<int16_t>(static_cast<int32_t>(words[6]));
  *counter = words[1];
  return true;
}

namespace detail {
constexpr bool crcCheck() {
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  return crc16(text, 9) == 0x29B1u;
}
}  // namespace detail
static_assert(detail::crcCheck(), "CRC-16 with the check value of its parameters");

}  // namespace calibration_line
