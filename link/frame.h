// The result frames the meter sends, decoded into readings, and the stream cut into frames
// (plain C++, no Qt).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "calibration_line.h"
#include "meter_status.h"
#include "energy_line.h"
#include "frameCheck.h"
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
// Returns false, leaving `out` unchanged, when the chunk is not a frame the meter could have
// sent with any calibration its windows let a write leave (FrameCheck, not told).
bool decodeFrame(std::span<const uint8_t, frameSize> chunk, meterData& out);
// The seven values of `out` from the fields of the chunk, whatever they hold; for a chunk
// already checked, and for tests of the decoders.
void decodeFields(std::span<const uint8_t, frameSize> chunk, meterData& out);

// One piece the reader cut from the stream: a frame that passed the frame check, or a
// calibration reply whose CRC holds.
struct Received {
  enum class Kind : uint8_t { frame, reply };
  Kind kind = Kind::frame;
  uint64_t at = 0;                         // stream position of its first byte
  std::array<uint8_t, frameSize> bytes{};  // as they came (a reply is as long as a frame)
  calibration_line::Reply reply;           // a reply's fields; empty for a frame
  // A status reply's fields (reply.opcode calibration_line::kStatus); empty otherwise.
  meter_status::Status status;
  // A register reply's fields (reply.opcode kReadRegisters or kResetRegisters); empty otherwise.
  energy_line::Reading registers;
};

// Cuts the received byte stream into frames and calibration replies: the one reader of the
// meter's line. The line carries no length, checksum or escape, and the header value also
// occurs inside frames, so a candidate is 39 bytes from a header byte on and becomes a
// reading only when FrameCheck finds it a frame the meter could have sent. A candidate that
// is not slides on to the next header byte, as a header byte inside a payload does; bytes
// before a header are passed over. No pause on the line is needed to find a boundary, and
// none ends a frame: a frame split by a long gap is still read.
//
// Replies are looked for in the same bytes, on their own: 39 bytes from a reply header
// (0xA6) on whose CRC holds are a reply, and the search goes on after its last byte; any
// other reply header is passed over by one byte. A reply takes no bytes from the frames: its
// bytes are looked at as frame candidates too and counted as bytes of no accepted frame
// (skippedBytes), a frame header among them as a refused candidate when it is one, exactly as
// a reader of frames alone counts them. So the counts of the frames do not depend on whether
// replies are asked for.
//
// A reader that follows the replies (followReplies) takes the constants each reply says are in
// use for the frames after that reply, and keeps what the last one said (constantsInUse): the
// one place where a PC program learns which calibration the meter runs on.
class FrameReader {
 public:
  explicit FrameReader(FrameCalibration calibration = FrameCalibration::untold()) : check_(calibration) {}

  // The constants in use as the last reply told them.
  struct ConstantsInUse {
    bool told = false;    // a reply came since the start or the last forgetCalibration()
    uint8_t source = 0;   // calibration_line::Source: built-in or a record
    uint32_t counter = 0;  // the record's counter, 0 for the built-in constants
    calibration_line::Constants constants;
  };

  struct Counts {
    uint64_t accepted = 0;      // frames decoded into readings
    uint64_t rejected = 0;      // frame-shaped candidates in step that were refused (see take())
    uint64_t skippedBytes = 0;  // bytes that are part of no accepted frame
    uint64_t replies = 0;       // calibration replies found
  };

  // Takes the bytes of one read and appends a reading for each frame they complete to `out`
  // (seven values set, Counter 0). Replies are not looked for (and one begun in the other
  // feed is dropped).
  void feed(std::span<const uint8_t> bytes, std::vector<meterData>& out);
  // Takes the bytes of one read and appends each frame and reply they complete to `out`, in
  // the order they came.
  void feed(std::span<const uint8_t> bytes, std::vector<Received>& out);
  // Drops the bytes held for the next candidate and the next reply (the connection ended or
  // failed, or the line fell silent in the middle of one).
  void reset();
  // The calibration whose results the frames carry from now on (the meter's own, once known).
  void setCalibration(FrameCalibration calibration) { check_ = FrameCheck(calibration); }
  // From now on each reply the feed of Received finds sets the calibration for the frames
  // that follow it in the stream, and constantsInUse().
  void followReplies(bool on = true) { followReplies_ = on; }
  const ConstantsInUse& constantsInUse() const { return inUse_; }
  // Back to a calibration not told (the line may now lead to another meter, or to one that
  // restarted): frames are held against every calibration the windows allow until a reply.
  void forgetCalibration();

  std::size_t pending() const { return fill_; }
  const Counts& counts() const { return counts_; }
  // The rule the last refused candidate broke.
  FrameFault lastFault() const { return lastFault_; }
  const FrameCheck& frameCheck() const { return check_; }

 private:
  // Frames of `bytes`: each one accepted goes to `accept` (its first byte and its position).
  template <class Accept>
  void cutFrames(std::span<const uint8_t> bytes, Accept&& accept);
  // Replies of `bytes`, after the bytes held from earlier reads.
  void cutReplies(std::span<const uint8_t> bytes, std::vector<Received>& out);
  // The constants of `reply` in use from here on.
  void takeConstants(const calibration_line::Reply& reply);
  // Whether the candidate at `frame` (stream position at_) is a frame; a refusal is counted.
  bool take(const uint8_t* frame);
  // After a refusal of the held candidate: on to the next header byte among the held bytes.
  void slideHeld();

  FrameCheck check_;
  std::array<uint8_t, frameSize> held_{};  // a candidate's first bytes, held_[0] a header
  std::size_t fill_ = 0;
  uint64_t at_ = 0;  // stream position of the candidate being looked at
  uint64_t countRejectedFrom_ = 0;  // a refusal at an earlier position overlaps the last one counted
  static constexpr uint64_t kNowhere = UINT64_MAX;
  // Where the next frame is due: after an accepted frame or a refusal counted (0 at the
  // start, where firstCandidate_ holds); kNowhere until a frame came.
  uint64_t stepAt_ = kNowhere;
  bool firstCandidate_ = true;     // no candidate looked at since the start or the last reset
  // Refusals not counted, of the last 39 bytes: counted when a candidate follows one in step.
  std::array<uint64_t, frameSize> refused_{};
  std::size_t refusedFirst_ = 0;
  std::size_t refusedCount_ = 0;
  FrameFault lastFault_ = FrameFault::none;
  Counts counts_;
  std::vector<uint8_t> replyHeld_;  // the last bytes, from the first place a reply could still start
  uint64_t replyAt_ = 0;            // stream position of replyHeld_[0]
  bool followReplies_ = false;
  ConstantsInUse inUse_;
};
