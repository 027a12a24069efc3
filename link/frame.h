// The result frames the meter sends, decoded into readings, and the stream cut into frames
// (plain C++, no Qt).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "meterData.h"

// Constants of the result frame the meter sends.
struct MeasureDataSet {
  uint8_t Header;  // first byte of every valid frame
};
inline constexpr MeasureDataSet gMeasureDataSet{128};
inline constexpr std::size_t frameSize = 39;  // bytes, header included
inline constexpr uint8_t startByte = 0x22;    // PC to meter: switches the frames on

// The decimal number with `places` decimals (0 to 3) nearest to the exact binary value of
// `value`; an exact tie goes to the even last digit. Returned as the double nearest to that
// decimal number; a negative value that becomes zero gives a negative zero.
double roundDecimals(double value, int places);

// Field decoders: the bytes of one field as they come in the frame (least significant first),
// returning the value in engineering units, rounded.
double StrToUintVRMS(std::span<const uint8_t, 4> field);    // V, 3 decimals
double StrToUintIRMS(std::span<const uint8_t, 4> field);    // A, 3 decimals
double StrToUintFR(std::span<const uint8_t, 2> field);      // Hz, 3 decimals
double StrToUintACTP(std::span<const uint8_t, 8> field);    // W, 2 decimals
double StrToUintREACTP(std::span<const uint8_t, 8> field);  // var, 3 decimals
double StrToUintAACTP(std::span<const uint8_t, 8> field);   // VA, 3 decimals
double StrToUintFACTOR(std::span<const uint8_t, 4> field);  // 3 decimals

// Decodes one chunk into the seven values of `out`; Counter and hasEntries are left alone.
// Returns false, leaving `out` unchanged, when the chunk does not start with the header.
bool decodeFrame(std::span<const uint8_t, frameSize> chunk, meterData& out);

// Cuts the received byte stream into frames. The line carries no length, checksum or escape,
// and the header value also occurs inside frames, so the only boundary a reader that joined
// in the middle can find is the silence between frames: bytes that arrive within one burst
// belong to one frame; a partial chunk followed by more than idleGapMs of silence is dropped
// and the next byte starts a new chunk. A full chunk without the header is dropped whole.
class FrameReader {
 public:
  static constexpr int64_t idleGapMs = 50;

  struct Counts {
    uint64_t accepted = 0;   // chunks decoded
    uint64_t badHeader = 0;  // full chunks dropped for their first byte
    uint64_t partial = 0;    // partial chunks dropped after silence or by reset()
  };

  // Takes the bytes of one read and appends a reading for each chunk they complete to `out`
  // (seven values set, Counter 0). Times are ms of a monotonic clock: the bytes came no
  // earlier than arrivedAfterMs and had come by readAtMs. Only the silence that is certain,
  // from the previous read to arrivedAfterMs, can end a partial chunk: bytes that waited in
  // the port while the reader was busy elsewhere do not count as a pause of the line.
  void feed(std::span<const uint8_t> bytes, int64_t arrivedAfterMs, int64_t readAtMs,
            std::vector<meterData>& out);
  // Bytes whose arrival time is known: received at nowMs.
  void feed(std::span<const uint8_t> bytes, int64_t nowMs, std::vector<meterData>& out) {
    feed(bytes, nowMs, nowMs, out);
  }
  // Drops the partial chunk if its last byte came more than idleGapMs before nowMs.
  void expire(int64_t nowMs);
  // Drops the partial chunk at once (the connection ended or failed).
  void reset();

  std::size_t pending() const { return fill_; }
  const Counts& counts() const { return counts_; }

 private:
  std::array<uint8_t, frameSize> chunk_{};
  std::size_t fill_ = 0;
  int64_t lastByteMs_ = 0;
  Counts counts_;
};
