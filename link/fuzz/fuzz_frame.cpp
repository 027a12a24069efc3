// Fuzz target: the stream reader (frames and calibration replies), the frame check and the
// decoders.
// Input: records of [length, bytes...]; each record is one read from the port.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calibration_line.h"
#include "em_interval.h"
#include "frame.h"
#include "result_frame.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_frame: %s\n", what);
    std::abort();
  }
}

// printf rounds the exact binary value with ties to even; strtod reads it back.
double reference(double v, int places) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", places, v);
  return std::strtod(text, nullptr);
}

bool same(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void checkDecoders(const uint8_t* f) {
  meterData d;
  decodeFields(std::span<const uint8_t, frameSize>(f, frameSize), d);
  check(same(d.Vrms, reference(le(f + 1, 4) / 16384.0, 3)), "Vrms");
  check(same(d.Irms, reference(le(f + 5, 4) / 16384.0, 3)), "Irms");
  check(same(d.Freq, reference(le(f + 9, 2) / 100.0, 3)), "Freq");
  check(same(d.Pactive, reference(static_cast<double>(static_cast<int64_t>(le(f + 11, 8))) / 512.0, 2)), "Pactive");
  check(same(d.Preactive, reference(static_cast<double>(static_cast<int64_t>(le(f + 19, 8))) / 512.0, 3)), "Preactive");
  check(same(d.Papparent, reference(static_cast<double>(static_cast<int64_t>(le(f + 27, 8))) / 512.0, 3)), "Papparent");
  check(same(d.Pfactor, reference(le(f + 35, 4) / 10000.0, 3)), "Pfactor");
}

// The rules of an accepted frame, each worked out on its own from the frame's bytes.
void checkAccepted(const uint8_t* f, const FrameCheck& rules) {
  check(f[0] == result_frame::kHeader, "accepted without the header");
  const result_frame::Values v = result_frame::decode(f);
  check(v.VRMS <= rules.maxVrms() && v.IRMS <= rules.maxIrms(), "accepted beyond full scale");
  check(v.frequency == 0 || (v.frequency >= rules.minFrequency() && v.frequency <= rules.maxFrequency()),
        "accepted a frequency outside the window");
  EM_Phase_Results r{};
  r.activePower = v.activePower;
  r.reactivePower = v.reactivePower;
  EM_calcApparentPower(&r);
  check(r.apparentPower == v.apparentPower && v.apparentPower >= 0, "accepted an apparent power not from P and Q");
  EM_calcPowerFactor(&r);
  check(r.powerFactor == v.powerFactor && v.powerFactor >= 0 && v.powerFactor <= 10000,
        "accepted a power factor not from P and S");
  meterData d;
  check(decodeFrame(std::span<const uint8_t, frameSize>(f, frameSize), d), "decodeFrame refused an accepted frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= frameSize) {
    uint8_t f[frameSize];
    std::memcpy(f, data, frameSize);
    f[0] = gMeasureDataSet.Header;  // the decoders see every payload
    checkDecoders(f);
  }

  // The reader's readings, matched to the stream: each accepted frame found again in it. A
  // second reader takes the same reads with their replies.
  std::vector<uint8_t> stream;
  FrameReader reader;
  FrameReader withReplies;
  FrameReader following;  // takes the replies' constants for the frames after them
  following.followReplies();
  std::vector<meterData> out;
  std::vector<Received> cut, followed;
  std::size_t at = 0;
  while (at + 1 <= size) {
    std::size_t len = data[at];
    at += 1;
    if (len > size - at) len = size - at;
    reader.feed({data + at, len}, out);
    withReplies.feed({data + at, len}, cut);
    following.feed({data + at, len}, followed);
    stream.insert(stream.end(), data + at, data + at + len);
    at += len;
    check(reader.pending() < frameSize, "held bytes too many");
    check(withReplies.pending() == reader.pending(), "replies change the bytes held for frames");
  }
  const FrameReader::Counts& c = reader.counts();
  const FrameReader::Counts& cr = withReplies.counts();
  check(cr.accepted == c.accepted && cr.rejected == c.rejected && cr.skippedBytes == c.skippedBytes,
        "replies change the counts of the frames");
  check(c.replies == 0, "replies counted where none were asked for");
  check(c.accepted == out.size(), "accepted count");
  check(c.accepted * frameSize + c.skippedBytes + reader.pending() == stream.size(), "bytes unaccounted for");
  check(c.rejected * frameSize <= stream.size(), "more refusals than frames' worth of bytes");
  const FrameReader::Counts& cf = following.counts();
  check(cf.accepted * frameSize + cf.skippedBytes + following.pending() == stream.size(),
        "bytes unaccounted for by the reader that follows the replies");
  check(cf.replies == cr.replies, "the reader that follows the replies finds other replies");
  for (std::size_t k = 1; k < followed.size(); ++k) check(followed[k - 1].at <= followed[k].at, "pieces out of order");

  // The same stream at once: the same readings (the cut into reads does not matter).
  FrameReader whole;
  std::vector<meterData> once;
  whole.feed(stream, once);
  check(once.size() == out.size(), "readings depend on the reads");

  // Each accepted frame is a run of 39 bytes that keeps every rule.
  const FrameCheck& rules = reader.frameCheck();
  std::size_t found = 0;
  for (std::size_t k = 0; k + frameSize <= stream.size() && found < out.size();) {
    if (rules.check(stream.data() + k) == FrameFault::none) {
      checkAccepted(stream.data() + k, rules);
      meterData d;
      decodeFields(std::span<const uint8_t, frameSize>(stream.data() + k, frameSize), d);
      check(same(d.Vrms, out[found].Vrms) && same(d.Pactive, out[found].Pactive) && same(d.Pfactor, out[found].Pfactor),
            "a reading that is not the next frame of the stream");
      ++found;
      k += frameSize;
    } else {
      ++k;
    }
  }
  check(found == out.size(), "a reading not found in the stream");

  // The pieces cut with replies: in stream order, each the bytes at its place; the frames
  // those of the readings, the replies those a search from the start finds (a reply whose
  // CRC holds, the search going on after it).
  namespace cl = calibration_line;
  std::size_t frames = 0, replies = 0;
  uint64_t lastAt = 0;
  for (const Received& r : cut) {
    check(r.at >= lastAt && r.at + frameSize <= stream.size(), "a piece out of order or beyond the stream");
    check(std::memcmp(r.bytes.data(), stream.data() + r.at, frameSize) == 0, "a piece that is not the stream's bytes");
    if (r.kind == Received::Kind::frame) {
      meterData d;
      decodeFields(r.bytes, d);
      check(frames < out.size() && same(d.Vrms, out[frames].Vrms) && same(d.Pactive, out[frames].Pactive),
            "a frame that is not the next reading");
      ++frames;
    } else {
      ++replies;
    }
    lastAt = r.at;
  }
  check(frames == out.size(), "frames with replies differ from the readings");
  check(replies == cr.replies, "replies count");
  std::size_t expected = 0;
  auto next = cut.begin();
  for (std::size_t k = 0; k + cl::kReplySize <= stream.size();) {
    cl::Reply reply;
    if (!cl::decodeReply(stream.data() + k, &reply)) {
      ++k;
      continue;
    }
    while (next != cut.end() && next->kind != Received::Kind::reply) ++next;
    check(next != cut.end() && next->at == k && next->reply == reply, "a reply of the stream not found, or another");
    ++next;
    ++expected;
    k += cl::kReplySize;
  }
  check(expected == replies, "a reply found that the stream does not hold");

  // The same stream at once with replies: the same pieces.
  FrameReader wholeWithReplies;
  std::vector<Received> cutOnce;
  wholeWithReplies.feed(stream, cutOnce);
  check(cutOnce.size() == cut.size(), "pieces depend on the reads");
  for (std::size_t k = 0; k < cut.size(); ++k)
    check(cutOnce[k].at == cut[k].at && cutOnce[k].kind == cut[k].kind, "pieces depend on the reads");
  for (const meterData& d : out) {
    check(same(d.Pactive, roundDecimals(d.Pactive, 2)), "Pactive not at 2 decimals");
    check(same(d.Vrms, roundDecimals(d.Vrms, 3)), "Vrms not at 3 decimals");
    check(d.Counter == 0 && d.hasEntries, "reader set Counter or hasEntries");
  }
  return 0;
}
