// Decoders, frame decoding and the realigning stream reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "frame.h"
#include "frameBytes.h"

namespace {

enum class Field { Vrms, Irms, Freq, Pactive, Preactive, Papparent, Pfactor };

double decode(Field f, uint64_t raw) {
  std::array<uint8_t, 8> b{};
  for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(raw >> (8 * k));
  const std::span<const uint8_t, 8> all(b);
  switch (f) {
    case Field::Vrms: return StrToUintVRMS(all.first<4>());
    case Field::Irms: return StrToUintIRMS(all.first<4>());
    case Field::Freq: return StrToUintFR(all.first<2>());
    case Field::Pactive: return StrToUintACTP(all);
    case Field::Preactive: return StrToUintREACTP(all);
    case Field::Papparent: return StrToUintAACTP(all);
    case Field::Pfactor: return StrToUintFACTOR(all.first<4>());
  }
  return NAN;
}

struct Case {
  Field field;
  uint64_t raw;
  double expected;
  bool negativeZero;
};

const Case cases[] = {
    {Field::Vrms, 3768320, 230.0, false},
    {Field::Vrms, 1234567, 75.352, false},
    {Field::Vrms, 1024, 0.062, false},  // 0.0625: tie, even digit
    {Field::Irms, 81920, 5.0, false},
    {Field::Freq, 5003, 50.03, false},
    {Field::Freq, 5000, 50.0, false},
    {Field::Pactive, 64, 0.12, false},   // 0.125: tie, even digit
    {Field::Pactive, 192, 0.38, false},  // 0.375: tie, even digit
    {Field::Pactive, ~uint64_t{0}, -0.0, true},  // -1/512 rounds to a negative zero
    {Field::Pactive, static_cast<uint64_t>(int64_t{-588800}), -1150.0, false},
    {Field::Pactive, static_cast<uint64_t>(int64_t{-3}), -0.01, false},
    {Field::Pactive, uint64_t{1} << 63, -18014398509481984.0, false},
    {Field::Preactive, static_cast<uint64_t>(int64_t{-102400}), -200.0, false},
    {Field::Preactive, 102400, 200.0, false},
    {Field::Preactive, uint64_t{1} << 63, -18014398509481984.0, false},
    {Field::Papparent, 597638, 1167.262, false},
    {Field::Papparent, uint64_t{1} << 63, -18014398509481984.0, false},
    {Field::Pfactor, 9985, 0.999, false},  // the double of 0.9985 lies above it
    {Field::Pfactor, 9852, 0.985, false},
    {Field::Pfactor, 10000, 1.0, false},
    {Field::Pfactor, 0x80000000, 214748.365, false},  // read unsigned
};

// Reference: printf rounds the exact binary value, ties to even; strtod reads it back.
double reference(double v, int places) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", places, v);
  return std::strtod(text, nullptr);
}

}  // namespace

TEST(Decoders, WorkedValues) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << static_cast<int>(c.field) << " raw " << c.raw);
    const double got = decode(c.field, c.raw);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(std::signbit(got), c.negativeZero || c.expected < 0);
  }
}

TEST(Decoders, AgreeWithExactDecimalRounding) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t r = rng();
    const int64_t power = static_cast<int64_t>(r) >> (rng() % 64);  // every magnitude
    ASSERT_EQ(decode(Field::Vrms, r & 0xFFFFFFFF), reference((r & 0xFFFFFFFF) / 16384.0, 3));
    ASSERT_EQ(decode(Field::Freq, r & 0xFFFF), reference((r & 0xFFFF) / 100.0, 3));
    ASSERT_EQ(decode(Field::Pfactor, r & 0xFFFFFFFF), reference((r & 0xFFFFFFFF) / 10000.0, 3));
    const double p = static_cast<double>(power) / 512.0;
    ASSERT_EQ(decode(Field::Pactive, static_cast<uint64_t>(power)), reference(p, 2)) << power;
    ASSERT_EQ(decode(Field::Preactive, static_cast<uint64_t>(power)), reference(p, 3)) << power;
  }
}

TEST(Frame, DecodesTheMetersExample) {
  const auto bytes = exampleFrame().bytes();
  const std::array<uint8_t, frameSize> wire = {
      0x80, 0x00, 0x80, 0x39, 0x00, 0x00, 0x40, 0x01, 0x00, 0x88, 0x13, 0x00, 0x04, 0xF7,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x70, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x86,
      0x1E, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7C, 0x26, 0x00, 0x00};
  ASSERT_EQ(bytes, wire);
  meterData d;
  ASSERT_TRUE(decodeFrame(wire, d));
  EXPECT_EQ(d.Vrms, 230.0);
  EXPECT_EQ(d.Irms, 5.0);
  EXPECT_EQ(d.Freq, 50.0);
  EXPECT_EQ(d.Pactive, -1150.0);
  EXPECT_EQ(d.Preactive, -200.0);
  EXPECT_EQ(d.Papparent, 1167.262);
  EXPECT_EQ(d.Pfactor, 0.985);
  EXPECT_EQ(d.Counter, 0u);
}

TEST(Frame, OtherHeadersAreRefused) {
  for (uint8_t header : {uint8_t{127}, uint8_t{129}, uint8_t{0}, uint8_t{255}}) {
    RawFrame f = exampleFrame();
    f.header = header;
    meterData d;
    d.Vrms = 1.5;
    EXPECT_FALSE(decodeFrame(f.bytes(), d));
    EXPECT_EQ(d.Vrms, 1.5);
  }
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slice(const std::array<uint8_t, frameSize>& f, std::size_t from, std::size_t to) {
  return {f.begin() + static_cast<std::ptrdiff_t>(from), f.begin() + static_cast<std::ptrdiff_t>(to)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct StreamCase {
  const char* what;
  std::vector<Bytes> reads;
  std::vector<double> vrms;  // of the readings produced, in order
  uint64_t rejected;
  uint64_t skippedBytes;
};

}  // namespace

TEST(FrameReader, FindsTheFramesInTheStream) {
  RawFrame a = exampleFrame();
  RawFrame b = a;
  b.VRMS = 16384 * 231;
  RawFrame bad127 = a, bad129 = a, wrongS = a;
  bad127.header = 127;
  bad129.header = 129;
  wrongS.apparentPower += 1;
  const auto fa = a.bytes(), fb = b.bytes();
  const auto all = [](const std::array<uint8_t, frameSize>& f) { return slice(f, 0, frameSize); };

  const StreamCase streams[] = {
      {"one frame in one read", {all(fa)}, {230.0}, 0, 0},
      {"one frame in pieces", {slice(fa, 0, 10), slice(fa, 10, 30), slice(fa, 30, 39)}, {230.0}, 0, 0},
      {"a byte at a time", [&] {
         std::vector<Bytes> r;
         for (uint8_t x : fa) r.push_back({x});
         return r;
       }(), {230.0}, 0, 0},
      {"back-to-back frames", {concat({all(fa), all(fb), all(fa)})}, {230.0, 231.0, 230.0}, 0, 0},
      {"joined mid-frame", {slice(fa, 17, 39), all(fb)}, {231.0}, 0, 22},
      // 00 80 39 ...: the 0x80 inside the payload starts a candidate that is refused.
      {"a lost first byte", {concat({slice(fa, 1, 39), all(fb)})}, {231.0}, 1, 38},
      {"headers 127 and 129 refused", {all(bad127.bytes()), all(bad129.bytes()), all(fb)}, {231.0}, 2, 78},
      {"a stream that slipped comes back into step", {concat({slice(fa, 5, 39), all(fa), all(fa)})}, {230.0, 230.0}, 0, 34},
      {"an apparent power one off is refused", {all(wrongS.bytes()), all(fb)}, {231.0}, 1, 39},
      {"0x80 x 39, then a frame", {Bytes(frameSize, 0x80), all(fb)}, {231.0}, 1, 39},
  };
  for (const StreamCase& s : streams) {
    SCOPED_TRACE(s.what);
    FrameReader reader;
    std::vector<meterData> out;
    for (const Bytes& r : s.reads) reader.feed(r, out);
    std::vector<double> vrms;
    for (const meterData& d : out) vrms.push_back(d.Vrms);
    EXPECT_EQ(vrms, s.vrms);
    EXPECT_EQ(reader.counts().accepted, s.vrms.size());
    EXPECT_EQ(reader.counts().rejected, s.rejected);
    EXPECT_EQ(reader.counts().skippedBytes, s.skippedBytes);
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(FrameReader, ResetDropsTheHeldBytes) {
  const auto f = exampleFrame().bytes();
  FrameReader reader;
  std::vector<meterData> out;
  reader.feed(slice(f, 0, 20), out);
  EXPECT_EQ(reader.pending(), 20u);
  reader.reset();
  EXPECT_EQ(reader.pending(), 0u);
  reader.feed(slice(f, 20, 39), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reader.pending(), 0u);
  EXPECT_EQ(reader.counts().skippedBytes, 39u);
  reader.feed(slice(f, 0, 39), out);
  EXPECT_EQ(out.size(), 1u);
}
