// Fuzz target: the stream reader and the decoders.
// Input: records of [time step, length, bytes...]; each record is one read from the port.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame.h"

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
  if (!decodeFrame(std::span<const uint8_t, frameSize>(f, frameSize), d)) {
    check(f[0] != gMeasureDataSet.Header, "a frame with the header refused");
    return;
  }
  check(same(d.Vrms, reference(le(f + 1, 4) / 16384.0, 3)), "Vrms");
  check(same(d.Irms, reference(le(f + 5, 4) / 16384.0, 3)), "Irms");
  check(same(d.Freq, reference(le(f + 9, 2) / 100.0, 3)), "Freq");
  check(same(d.Pactive, reference(static_cast<double>(static_cast<int64_t>(le(f + 11, 8))) / 512.0, 2)), "Pactive");
  check(same(d.Preactive, reference(static_cast<double>(static_cast<int64_t>(le(f + 19, 8))) / 512.0, 3)), "Preactive");
  check(same(d.Papparent, reference(static_cast<double>(static_cast<int64_t>(le(f + 27, 8))) / 512.0, 3)), "Papparent");
  check(same(d.Pfactor, reference(le(f + 35, 4) / 10000.0, 3)), "Pfactor");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= frameSize) {
    uint8_t f[frameSize];
    std::memcpy(f, data, frameSize);
    f[0] = gMeasureDataSet.Header;  // the decoders see every payload
    checkDecoders(f);
  }

  FrameReader reader;
  std::vector<meterData> out;
  int64_t now = 0;
  std::size_t fed = 0;
  std::size_t at = 0;
  while (at + 2 <= size) {
    now += data[at];  // ms since the previous read, 0 to 255
    std::size_t len = data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    reader.feed({data + at, len}, now, out);
    fed += len;
    at += len;
    check(reader.pending() < frameSize, "pending chunk too long");
  }
  reader.expire(now + FrameReader::idleGapMs + 1);
  check(reader.pending() == 0, "partial chunk survived the silence");
  const FrameReader::Counts& c = reader.counts();
  check(c.accepted == out.size(), "accepted count");
  check((c.accepted + c.badHeader) * frameSize <= fed, "more frames than bytes");
  for (const meterData& d : out) {
    check(same(d.Pactive, roundDecimals(d.Pactive, 2)), "Pactive not at 2 decimals");
    check(same(d.Vrms, roundDecimals(d.Vrms, 3)), "Vrms not at 3 decimals");
    check(d.Counter == 0 && d.hasEntries, "reader set Counter or hasEntries");
  }
  return 0;
}
