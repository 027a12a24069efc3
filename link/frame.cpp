#include "frame.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

uint64_t littleEndian(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

// Above 2^63 - 1 the field holds a negative two's-complement value.
int64_t signed64(std::span<const uint8_t, 8> field) {
  return static_cast<int64_t>(littleEndian(field));  // modular since C++20
}

constexpr uint64_t pow10(int places) {
  uint64_t p = 1;
  while (places-- > 0) p *= 10;
  return p;
}

// The double nearest to q / 10^places.
double decimalToDouble(uint64_t q, int places) {
  constexpr uint64_t exactLimit = uint64_t{1} << 53;  // every integer up to here is a double
  if (q <= exactLimit) {
    // Both operands exact, so the IEEE division rounds the true quotient once.
    return static_cast<double>(q) / static_cast<double>(pow10(places));
  }
  // q has at least 16 digits here, so the point falls inside them.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, q).ptr;
  const auto count = static_cast<std::size_t>(end - digits);
  const std::size_t whole = count - static_cast<std::size_t>(places);
  char text[32];
  std::memcpy(text, digits, whole);
  text[whole] = '.';
  std::memcpy(text + whole + 1, digits + whole, static_cast<std::size_t>(places));
  double v = 0.0;
  std::from_chars(text, text + count + 1, v);  // correctly rounded, locale-independent
  return v;
}

}  // namespace

double roundDecimals(double value, int places) {
  if (!std::isfinite(value) || value == 0.0 || places < 0 || places > 3) return value;
  const bool negative = std::signbit(value);
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);  // in [0.5, 1)
  // |value| == mantissa * 2^shiftExp exactly, mantissa < 2^53.
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int shiftExp = exponent - 53;
  if (shiftExp >= 0) return value;  // an integer: nothing to round

  const uint64_t scaled = mantissa * pow10(places);  // < 2^63: no overflow
  const int shift = -shiftExp;
  uint64_t q = 0;
  if (shift < 64) {
    q = scaled >> shift;
    const uint64_t rest = scaled - (q << shift);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }  // else scaled < 2^63 <= half: rounds to 0
  const double magnitude = decimalToDouble(q, places);
  return negative ? -magnitude : magnitude;
}

double StrToUintVRMS(std::span<const uint8_t, 4> field) {
  return roundDecimals(static_cast<double>(littleEndian(field)) / 16384.0, 3);
}

double StrToUintIRMS(std::span<const uint8_t, 4> field) {
  return roundDecimals(static_cast<double>(littleEndian(field)) / 16384.0, 3);
}

double StrToUintFR(std::span<const uint8_t, 2> field) {
  return roundDecimals(static_cast<double>(littleEndian(field)) / 100.0, 3);
}

// For the powers the int64 to double conversion rounds once; dividing by 512 is exact.
double StrToUintACTP(std::span<const uint8_t, 8> field) {
  return roundDecimals(static_cast<double>(signed64(field)) / 512.0, 2);
}

double StrToUintREACTP(std::span<const uint8_t, 8> field) {
  return roundDecimals(static_cast<double>(signed64(field)) / 512.0, 3);
}

double StrToUintAACTP(std::span<const uint8_t, 8> field) {
  return roundDecimals(static_cast<double>(signed64(field)) / 512.0, 3);
}

double StrToUintFACTOR(std::span<const uint8_t, 4> field) {
  return roundDecimals(static_cast<double>(littleEndian(field)) / 10000.0, 3);
}

bool decodeFrame(std::span<const uint8_t, frameSize> chunk, meterData& out) {
  if (chunk[0] != gMeasureDataSet.Header) return false;
  out.Vrms = StrToUintVRMS(chunk.subspan<1, 4>());
  out.Irms = StrToUintIRMS(chunk.subspan<5, 4>());
  out.Freq = StrToUintFR(chunk.subspan<9, 2>());
  out.Pactive = StrToUintACTP(chunk.subspan<11, 8>());
  out.Preactive = StrToUintREACTP(chunk.subspan<19, 8>());
  out.Papparent = StrToUintAACTP(chunk.subspan<27, 8>());
  out.Pfactor = StrToUintFACTOR(chunk.subspan<35, 4>());
  return true;
}

void FrameReader::feed(std::span<const uint8_t> bytes, int64_t arrivedAfterMs, int64_t readAtMs,
                       std::vector<meterData>& out) {
  if (bytes.empty()) return;
  expire(arrivedAfterMs);
  for (uint8_t b : bytes) {
    chunk_[fill_++] = b;
    if (fill_ < frameSize) continue;
    fill_ = 0;
    meterData reading;
    if (decodeFrame(chunk_, reading)) {
      ++counts_.accepted;
      out.push_back(reading);
    } else {
      ++counts_.badHeader;
    }
  }
  lastByteMs_ = readAtMs;
}

void FrameReader::expire(int64_t nowMs) {
  // Unsigned difference: no overflow whatever the two times are.
  if (fill_ > 0 && nowMs > lastByteMs_ &&
      static_cast<uint64_t>(nowMs) - static_cast<uint64_t>(lastByteMs_) > static_cast<uint64_t>(idleGapMs)) {
    reset();
  }
}

void FrameReader::reset() {
  if (fill_ > 0) ++counts_.partial;
  fill_ = 0;
}
