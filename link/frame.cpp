#include "frame.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// 39-byte slots (replies, refused frames) after which a candidate is still in step.
constexpr uint64_t kStepSlots = 4;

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

void decodeFields(std::span<const uint8_t, frameSize> chunk, meterData& out) {
  out.Vrms = StrToUintVRMS(chunk.subspan<1, 4>());
  out.Irms = StrToUintIRMS(chunk.subspan<5, 4>());
  out.Freq = StrToUintFR(chunk.subspan<9, 2>());
  out.Pactive = StrToUintACTP(chunk.subspan<11, 8>());
  out.Preactive = StrToUintREACTP(chunk.subspan<19, 8>());
  out.Papparent = StrToUintAACTP(chunk.subspan<27, 8>());
  out.Pfactor = StrToUintFACTOR(chunk.subspan<35, 4>());
}

bool decodeFrame(std::span<const uint8_t, frameSize> chunk, meterData& out) {
  static const FrameCheck untold;
  if (untold.check(chunk.data()) != FrameFault::none) return false;
  decodeFields(chunk, out);
  return true;
}

// A refusal counts as a rejected frame only when the candidate is frame-shaped and in step:
// it starts where a frame was due (right after an accepted frame or a refusal counted, or a
// few whole 39-byte slots later: the meter's replies take such slots between its frames), it
// is the first candidate of the stream, or the next candidate starts right after its 39 bytes.
// A header byte in noise does none of these (unless noise puts another one 39 bytes on): its
// bytes count only as bytes of no accepted frame. At most one refusal per frame's length
// counts, so a run of header bytes is one refusal per 39 bytes.
bool FrameReader::take(const uint8_t* frame) {
  const FrameFault fault = check_.check(frame);
  auto count = [&](uint64_t at) {
    if (at < countRejectedFrom_) return;
    ++counts_.rejected;
    countRejectedFrom_ = at + frameSize;
  };
  // Refusals of the last 39 bytes, oldest first: the one just 39 bytes back is followed in step.
  while (refusedCount_ > 0 && refused_[refusedFirst_] + frameSize <= at_) {
    if (refused_[refusedFirst_] + frameSize == at_) count(refused_[refusedFirst_]);
    refusedFirst_ = (refusedFirst_ + 1) % refused_.size();
    --refusedCount_;
  }
  const bool inStep = firstCandidate_ || (stepAt_ != kNowhere && at_ >= stepAt_ && (at_ - stepAt_) % frameSize == 0 &&
                                          at_ - stepAt_ <= kStepSlots * frameSize);
  firstCandidate_ = false;
  if (fault == FrameFault::none) {
    ++counts_.accepted;
    stepAt_ = at_ + frameSize;
    return true;
  }
  lastFault_ = fault;
  if (inStep) {
    count(at_);
    stepAt_ = at_ + frameSize;  // the meter's next frame is due after this one
  } else if (refusedCount_ < refused_.size()) {  // candidates start at distinct bytes: at most 39 held
    refused_[(refusedFirst_ + refusedCount_) % refused_.size()] = at_;
    ++refusedCount_;
  }
  return false;
}

void FrameReader::slideHeld() {
  std::size_t next = 1;
  while (next < fill_ && held_[next] != gMeasureDataSet.Header) ++next;
  std::memmove(held_.data(), held_.data() + next, fill_ - next);
  fill_ -= next;
  at_ += next;
  counts_.skippedBytes += next;
}

template <class Accept>
void FrameReader::cutFrames(std::span<const uint8_t> bytes, Accept&& accept) {
  const uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (fill_ > 0) {
      const std::size_t k = std::min(frameSize - fill_, left);
      std::memcpy(held_.data() + fill_, p, k);
      fill_ += k;
      p += k;
      left -= k;
      if (fill_ < frameSize) return;
      if (take(held_.data())) {
        accept(held_.data(), at_);
        at_ += frameSize;
        fill_ = 0;
      } else {
        slideHeld();
      }
      continue;
    }
    const auto* header = static_cast<const uint8_t*>(std::memchr(p, gMeasureDataSet.Header, left));
    const std::size_t before = header ? static_cast<std::size_t>(header - p) : left;
    counts_.skippedBytes += before;
    at_ += before;
    p += before;
    left -= before;
    if (left >= frameSize) {
      // A whole candidate in this read: looked at where it lies.
      if (take(p)) {
        accept(p, at_);
        at_ += frameSize;
        p += frameSize;
        left -= frameSize;
      } else {
        ++counts_.skippedBytes;
        ++at_;
        ++p;
        --left;
      }
    } else if (left > 0) {
      std::memcpy(held_.data(), p, left);
      fill_ = left;
      return;
    }
  }
}

void FrameReader::cutReplies(std::span<const uint8_t> bytes, std::vector<Received>& out) {
  namespace cl = calibration_line;
  replyHeld_.insert(replyHeld_.end(), bytes.begin(), bytes.end());
  const uint8_t* const base = replyHeld_.data();
  const std::size_t size = replyHeld_.size();
  std::size_t k = 0;
  while (size - k >= cl::kReplySize) {
    const auto* header = static_cast<const uint8_t*>(std::memchr(base + k, cl::kReplyHeader, size - k));
    if (header == nullptr) {
      k = size;
      break;
    }
    k = static_cast<std::size_t>(header - base);
    if (size - k < cl::kReplySize) break;
    Received r;
    if (cl::decodeReply(base + k, &r.reply)) {
      r.kind = Received::Kind::reply;
      if (r.reply.opcode == cl::kStatus) meter_status::decode(base + k, &r.status);
      if (energy_line::isRegisterOpcode(r.reply.opcode)) energy_line::decodeReply(base + k, &r.registers);
      r.at = replyAt_ + k;
      std::memcpy(r.bytes.data(), base + k, cl::kReplySize);
      out.push_back(r);
      ++counts_.replies;
      k += cl::kReplySize;
    } else {
      ++k;
    }
  }
  replyHeld_.erase(replyHeld_.begin(), replyHeld_.begin() + static_cast<std::ptrdiff_t>(k));
  replyAt_ += k;
}

void FrameReader::feed(std::span<const uint8_t> bytes, std::vector<meterData>& out) {
  replyAt_ += replyHeld_.size() + bytes.size();
  replyHeld_.clear();
  cutFrames(bytes, [&](const uint8_t* frame, uint64_t) {
    meterData reading;
    decodeFields(std::span<const uint8_t, frameSize>(frame, frameSize), reading);
    out.push_back(reading);
  });
}

void FrameReader::takeConstants(const calibration_line::Reply& reply) {
  inUse_.told = true;
  inUse_.source = reply.source;
  inUse_.counter = reply.counter;
  inUse_.constants = reply.constants;
  setCalibration(FrameCalibration::of(reply.constants));
}

void FrameReader::forgetCalibration() {
  inUse_ = ConstantsInUse{};
  setCalibration(FrameCalibration::untold());
}

void FrameReader::feed(std::span<const uint8_t> bytes, std::vector<Received>& out) {
  const std::size_t first = out.size();
  auto frames = [&](std::span<const uint8_t> part) {
    cutFrames(part, [&](const uint8_t* frame, uint64_t at) {
      Received r;
      r.kind = Received::Kind::frame;
      r.at = at;
      std::memcpy(r.bytes.data(), frame, frameSize);
      out.push_back(r);
    });
  };
  if (!followReplies_) {
    frames(bytes);
    const std::size_t replies = out.size();
    cutReplies(bytes, out);
    std::inplace_merge(out.begin() + static_cast<std::ptrdiff_t>(first), out.begin() + static_cast<std::ptrdiff_t>(replies),
                       out.end(), [](const Received& a, const Received& b) { return a.at < b.at; });
    return;
  }
  // The replies first; then the frames up to the end of each reply, whose constants hold for
  // the frames after it. Both cutters stand at the same stream position before this read.
  const uint64_t start = replyAt_ + replyHeld_.size();
  std::vector<Received> found;
  cutReplies(bytes, found);
  std::size_t done = 0;
  for (const Received& r : found) {
    const auto end = static_cast<std::size_t>(r.at + frameSize - start);
    frames(bytes.subspan(done, end - done));
    done = end;
    // Only the calibration commands' replies carry the constants in use.
    const uint8_t op = r.reply.opcode;
    if (op == calibration_line::kRead || op == calibration_line::kWrite || op == calibration_line::kReset)
      takeConstants(r.reply);
  }
  frames(bytes.subspan(done));
  const std::size_t replies = out.size();
  out.insert(out.end(), found.begin(), found.end());
  // Both runs are in stream order; together in the order the pieces came.
  std::inplace_merge(out.begin() + static_cast<std::ptrdiff_t>(first), out.begin() + static_cast<std::ptrdiff_t>(replies),
                     out.end(), [](const Received& a, const Received& b) { return a.at < b.at; });
}

void FrameReader::reset() {
  firstCandidate_ = true;  // a new stream: the step is not known
  stepAt_ = kNowhere;
  refusedCount_ = 0;
  counts_.skippedBytes += fill_;
  at_ += fill_;
  fill_ = 0;
  replyAt_ += replyHeld_.size();
  replyHeld_.clear();
}
