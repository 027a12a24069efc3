// The serial protocol between the meter and the PC: the start byte and the layout of the
// result frame. Everything is constexpr and works on caller-owned bytes (no heap), so the
// firmware's frame writer uses it on the meter, and host programs and tests use it to make
// and read frames. acdesk has its own decoder: it meets the meter only on the line.
#pragma once

#include <cstdint>

namespace result_frame {

inline constexpr uint8_t kStartByte = 0x22;  // PC to meter: frames on, until reset
inline constexpr uint8_t kHeader = 0x80;     // byte 0 of every frame
inline constexpr uint8_t kSize = 39;         // bytes, header included

// One field of the frame: little-endian, two's complement when signed.
struct Field {
  uint8_t offset;    // bytes from the start of the frame
  uint8_t width;     // bytes: 2, 4 or 8
  bool isSigned;     // as the firmware holds the value
  uint16_t perUnit;  // counts per volt, ampere, hertz, watt (var, VA), or per unit of PF
};

inline constexpr Field kVrms{1, 4, false, 16384};         // VRMS, 1/16384 V
inline constexpr Field kIrms{5, 4, false, 16384};         // IRMS, 1/16384 A
inline constexpr Field kFrequency{9, 2, false, 100};      // 0.01 Hz
inline constexpr Field kActivePower{11, 8, true, 512};    // 1/512 W
inline constexpr Field kReactivePower{19, 8, true, 512};  // 1/512 var
inline constexpr Field kApparentPower{27, 8, true, 512};  // 1/512 VA, never negative
inline constexpr Field kPowerFactor{35, 4, true, 10000};  // 1/10000, 0 to 10000 (the PC reads it unsigned)

// In frame order.
inline constexpr Field kFields[] = {kVrms,          kIrms,          kFrequency,  kActivePower,
                                    kReactivePower, kApparentPower, kPowerFactor};

namespace detail {
constexpr bool contiguous() {
  uint8_t at = 1;  // after the header
  for (const Field& f : kFields) {
    if (f.offset != at) return false;
    at = static_cast<uint8_t>(at + f.width);
  }
  return at == kSize;
}
}  // namespace detail
static_assert(detail::contiguous(), "the fields follow the header without gaps and fill the frame");

// The low f.width bytes of `bits` at frame[f.offset], least significant first. Shifts are
// 32-bit, as the Cortex-M0+ has them.
constexpr void put(uint8_t* frame, Field f, uint64_t bits) {
  uint32_t word = static_cast<uint32_t>(bits);
  for (uint8_t k = 0; k < f.width; ++k) {
    if (k == 4) word = static_cast<uint32_t>(bits >> 32);
    frame[f.offset + k] = static_cast<uint8_t>(word >> (8u * (k & 3u)));
  }
}

// The field's raw bits, zero-extended.
constexpr uint64_t bitsOf(const uint8_t* frame, Field f) {
  uint64_t v = 0;
  for (uint8_t k = f.width; k-- > 0;) v = (v << 8) | frame[f.offset + k];
  return v;
}

// The field's value: sign-extended when the field is signed.
constexpr int64_t get(const uint8_t* frame, Field f) {
  const uint64_t bits = bitsOf(frame, f);
  if (!f.isSigned || f.width == 8) return static_cast<int64_t>(bits);  // modular since C++20
  const uint64_t sign = uint64_t{1} << (8u * f.width - 1u);
  return static_cast<int64_t>((bits ^ sign) - sign);
}

// The values of one frame, named and typed as the engine's results record has them.
struct Values {
  uint32_t VRMS = 0;
  uint32_t IRMS = 0;
  uint16_t frequency = 0;
  int64_t activePower = 0;
  int64_t reactivePower = 0;
  int64_t apparentPower = 0;
  int32_t powerFactor = 0;

  constexpr bool operator==(const Values&) const = default;
};

// Header and the seven fields of `r` into frame[0] to frame[kSize - 1]. `r` is any record
// with the members of Values (the engine's EM_Phase_Results, or Values itself).
template <typename Results>
constexpr void encode(const Results& r, uint8_t* frame) {
  frame[0] = kHeader;
  put(frame, kVrms, r.VRMS);
  put(frame, kIrms, r.IRMS);
  put(frame, kFrequency, r.frequency);
  put(frame, kActivePower, static_cast<uint64_t>(r.activePower));
  put(frame, kReactivePower, static_cast<uint64_t>(r.reactivePower));
  put(frame, kApparentPower, static_cast<uint64_t>(r.apparentPower));
  put(frame, kPowerFactor, static_cast<uint32_t>(r.powerFactor));
}

// The seven fields of frame[0] to frame[kSize - 1]; the header is not looked at.
constexpr Values decode(const uint8_t* frame) {
  Values v;
  v.VRMS = static_cast<uint32_t>(get(frame, kVrms));
  v.IRMS = static_cast<uint32_t>(get(frame, kIrms));
  v.frequency = static_cast<uint16_t>(get(frame, kFrequency));
  v.activePower = get(frame, kActivePower);
  v.reactivePower = get(frame, kReactivePower);
  v.apparentPower = get(frame, kApparentPower);
  v.powerFactor = static_cast<int32_t>(get(frame, kPowerFactor));
  return v;
}

// A field's value in its unit (V, A, Hz, W, var, VA, or the power factor), unrounded.
constexpr double scaled(const uint8_t* frame, Field f) {
  return static_cast<double>(get(frame, f)) / f.perUnit;
}

}  // namespace result_frame
