// The meter-status reply: what the meter says about its own health when the PC sends the
// status command (calibration_line::kStatus, framed and checked as the calibration commands
// are). It is as long as a result frame and a calibration reply, begins with the reply header
// and ends with the CRC-16 of everything before it, so the PC's reader tells it apart from a
// calibration reply by its opcode byte.
//
// Layout (multi-byte fields little-endian):
//   0      kReplyHeader (0xA6)
//   1      opcode kStatus (0x04)
//   2      status, kDone
//   3      ResetCause of this start
//   4..5   resets since the last power-on or brown-out (a count that stops at 0xFFFF)
//   6      FaultKind of the last fault recorded since then (kNoFault: none)
//   7      flags: kFlagWriteEnabled, kFlagSupplyLow
//   8..11  the fault's stacked PC
//   12..15 its stacked LR
//   16..19 its stacked xPSR (the exception number in bits 8..0 is the one that was running)
//   20..23 change counter: the calibration log's newest sequence number (every write that
//          changed the constants and every reset to the built-in ones counts; 0: never changed)
//   24..33 loss counters (uint16 each): intervals skipped at the hand-off, intervals not sent
//          for lost sample pairs, ADC overruns, UART overruns, UART framing errors
//   34..36 zero
//   37..38 CRC-16 of bytes 0..36, low byte first
#pragma once

#include <cstdint>

#include "calibration_line.h"

namespace meter_status {

namespace cl = calibration_line;

enum ResetCause : uint8_t {
  kPowerOn = 1,
  kBrownOut = 2,
  kWatchdog = 3,
  kSoftware = 4,  // a reset request that no fault made
  kFault = 5,     // a fault (HardFault, NMI, broken stack) recorded, then a reset request
  kLockup = 6,    // the core locked up (a fault while taking a fault): no record
};

enum FaultKind : uint8_t {
  kNoFault = 0,
  kHardFault = 1,
  kNmi = 2,
  kStackOverflow = 3,  // the stack's sentinel was found overwritten
};

inline constexpr uint8_t kFlagWriteEnabled = 1u << 0;  // the write-enable input allows calibration writes
inline constexpr uint8_t kFlagSupplyLow = 1u << 1;     // the supply monitor says the supply is low

inline constexpr uint8_t kCause = 3;
inline constexpr uint8_t kResets = 4;
inline constexpr uint8_t kFaultKind = 6;
inline constexpr uint8_t kFlags = 7;
inline constexpr uint8_t kFaultPc = 8;
inline constexpr uint8_t kFaultLr = 12;
inline constexpr uint8_t kFaultXpsr = 16;
inline constexpr uint8_t kChanges = 20;
inline constexpr uint8_t kLosses = 24;
inline constexpr uint8_t kLossCount = 5;
static_assert(kLosses + 2 * kLossCount <= cl::kReplyCrc);

constexpr void putHalf(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

struct Status {
  uint8_t cause = 0;
  uint16_t resets = 0;
  uint8_t faultKind = kNoFault;
  uint8_t flags = 0;
  uint32_t faultPc = 0;
  uint32_t faultLr = 0;
  uint32_t faultXpsr = 0;
  uint32_t changes = 0;
  // Intervals skipped at the hand-off, intervals not sent, ADC overruns, UART overruns, UART
  // framing errors.
  uint16_t losses[kLossCount] = {};

  constexpr bool operator==(const Status&) const = default;
};

constexpr void encode(const Status& s, uint8_t* out) {
  for (uint8_t k = 0; k < cl::kReplySize; ++k) out[k] = 0;
  out[0] = cl::kReplyHeader;
  out[cl::kReplyOpcode] = cl::kStatus;
  out[cl::kReplyStatus] = cl::kDone;
  out[kCause] = s.cause;
  putHalf(out + kResets, s.resets);
  out[kFaultKind] = s.faultKind;
  out[kFlags] = s.flags;
  cl::putWord(out + kFaultPc, s.faultPc);
  cl::putWord(out + kFaultLr, s.faultLr);
  cl::putWord(out + kFaultXpsr, s.faultXpsr);
  cl::putWord(out + kChanges, s.changes);
  for (uint8_t k = 0; k < kLossCount; ++k) putHalf(out + kLosses + 2 * k, s.losses[k]);
  cl::sealReply(out);
}

// True, with *s filled, when in[0..kReplySize) is a status reply whose CRC holds.
constexpr bool decode(const uint8_t* in, Status* s) {
  if (in[0] != cl::kReplyHeader || in[cl::kReplyOpcode] != cl::kStatus) return false;
  const uint16_t crc = cl::crc16(in, cl::kReplyCrc);
  if (in[cl::kReplyCrc] != static_cast<uint8_t>(crc) || in[cl::kReplyCrc + 1] != static_cast<uint8_t>(crc >> 8)) {
    return false;
  }
  s->cause = in[kCause];
  s->resets = static_cast<uint16_t>(in[kResets] | in[kResets + 1] << 8);
  s->faultKind = in[kFaultKind];
  s->flags = in[kFlags];
  s->faultPc = cl::getWord(in + kFaultPc);
  s->faultLr = cl::getWord(in + kFaultLr);
  s->faultXpsr = cl::getWord(in + kFaultXpsr);
  s->changes = cl::getWord(in + kChanges);
  for (uint8_t k = 0; k < kLossCount; ++k) {
    s->losses[k] = static_cast<uint16_t>(in[kLosses + 2 * k] | in[kLosses + 2 * k + 1] << 8);
  }
  return true;
}

// The name of a reset cause ("watchdog"), "unknown" for a value this side does not know.
constexpr const char* causeName(uint8_t cause) {
  switch (cause) {
    case kPowerOn: return "power-on";
    case kBrownOut: return "brown-out";
    case kWatchdog: return "watchdog";
    case kSoftware: return "software";
    case kFault: return "fault";
    case kLockup: return "lockup";
    default: return "unknown";
  }
}

constexpr const char* faultName(uint8_t kind) {
  switch (kind) {
    case kNoFault: return "none";
    case kHardFault: return "HardFault";
    case kNmi: return "NMI";
    case kStackOverflow: return "stack overflow";
    default: return "unknown";
  }
}

}  // namespace meter_status
