// The meter-status reply as the PC's reader cuts it from the line.
#include <gtest/gtest.h>

#include <vector>

#include "frame.h"
#include "meter_status.h"

namespace {

namespace cl = calibration_line;
namespace ms = meter_status;

TEST(MeterStatus, TheReaderDecodesAStatusReplyBetweenOtherBytes) {
  ms::Status s;
  s.cause = ms::kWatchdog;
  s.resets = 3;
  s.faultKind = ms::kHardFault;
  s.flags = ms::kFlagWriteEnabled;
  s.faultPc = 0x000008A0u;
  s.faultLr = 0xFFFFFFF9u;
  s.faultXpsr = 0x61000014u;
  s.changes = 12;
  s.losses[1] = 2;
  s.losses[3] = 1;
  uint8_t reply[cl::kReplySize];
  ms::encode(s, reply);
  std::vector<uint8_t> stream = {0x00, cl::kReplyHeader, 0x04};
  stream.insert(stream.end(), reply, reply + sizeof reply);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    FrameReader reader;
    std::vector<Received> cut;
    for (std::size_t at = 0; at < stream.size(); at += piece)
      reader.feed(std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at)), cut);
    ASSERT_EQ(cut.size(), 1u) << piece;
    EXPECT_EQ(cut[0].kind, Received::Kind::reply);
    EXPECT_EQ(cut[0].at, 3u);
    EXPECT_EQ(cut[0].reply.opcode, cl::kStatus);
    EXPECT_EQ(cut[0].status, s);
  }
}

TEST(MeterStatus, NamesOfCausesAndFaults) {
  EXPECT_STREQ(ms::causeName(ms::kPowerOn), "power-on");
  EXPECT_STREQ(ms::causeName(ms::kWatchdog), "watchdog");
  EXPECT_STREQ(ms::causeName(ms::kFault), "fault");
  EXPECT_STREQ(ms::causeName(0), "unknown");
  EXPECT_STREQ(ms::faultName(ms::kStackOverflow), "stack overflow");
  // A calibration reply is not a status.
  uint8_t reply[cl::kReplySize];
  cl::encodeReply(cl::Reply{cl::kRead, cl::kDone, cl::kBuiltIn, 0, {}}, reply);
  ms::Status s;
  EXPECT_FALSE(ms::decode(reply, &s));
}

}  // namespace
