// The walk through a compound RTCP packet, over what a peer may send, and the
// packets this program writes.
#include "lomund/rtcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lomund/test/rtcp_bytes.h"

namespace lomund {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;


struct Seen {
  int count;
  int type;
  Bytes body;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Walk(const Bytes& compound) {
  std::vector<Seen> seen;
  ForEachRtcpPacket(compound, [&](const RtcpPacket& packet) {
    seen.push_back({packet.count, packet.type, Bytes(packet.body.begin(), packet.body.end())});
  });
  return seen;
}

TEST(RtcpWalk, VisitsEachPacketThatFitsAndStopsAtTheFirstThatDoesNot) {
  const Bytes report = test::RtcpPacket(1, kRtcpReceiverReport, Bytes(24, 7));
  const Bytes pli = test::RtcpPacket(kRtcpFeedbackPli, kRtcpPayloadFeedback, {1, 2, 3, 4, 5, 6, 7, 8});
  const Seen report_seen{1, 201, Bytes(24, 7)};
  const Seen pli_seen{1, 206, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Four words of which the last byte says three are padding.
  const Bytes padded = {0xA0, 203, 0, 2, 1, 2, 3, 4, 9, 0, 0, 3};
  struct Case {
    std::string name;
    Bytes compound;
    std::vector<Seen> seen;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one packet", report, {report_seen}},
      {"in order", test::RtcpCompound({report, pli}), {report_seen, pli_seen}},
      {"a header cut short", test::RtcpCompound({pli, {0x81, 206, 0}}), {pli_seen}},
      {"a body cut short", test::RtcpCompound({pli, Bytes(report.begin(), report.end() - 1)}), {pli_seen}},
      {"a length beyond what is left", test::RtcpCompound({pli, {0x81, 206, 0xFF, 0xFF, 1, 2, 3, 4}}), {pli_seen}},
      {"a zero length: a header alone", test::RtcpCompound({{0x80, 203, 0, 0}, pli}), {{0, 203, {}}, pli_seen}},
      {"padding removed", test::RtcpCompound({padded, pli}), {{0, 203, {1, 2, 3, 4, 9}}, pli_seen}},
      {"padding of zero bytes", test::RtcpCompound({pli, {0xA0, 203, 0, 1, 1, 2, 3, 0}, pli}), {pli_seen}},
      {"padding larger than the body", test::RtcpCompound({pli, {0xA0, 203, 0, 1, 1, 2, 3, 5}, pli}), {pli_seen}},
      {"padding on a header alone", {0xA0, 203, 0, 0}, {}},
      {"version 1", test::RtcpCompound({pli, {0x41, 206, 0, 0}, pli}), {pli_seen}},
      {"version 3", {0xC1, 206, 0, 0}, {}},
      {"version 0 first", test::RtcpCompound({{0x01, 206, 0, 0}, pli}), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Walk(c.compound), c.seen) << c.name;
  }
}

TEST(RtcpWalk, SenderReportMiddleIsTheMiddleOfItsNtpTime) {
  const Bytes body = {1, 2, 3, 4, 0x83, 0xAA, 0x7E, 0x80, 0x80, 0x01, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(SenderReportMiddle(body), 0x7E808001u);
}

TEST(RtcpWriters, NackNamesNearbyLossesInOneFieldEach) {
  // 65534 with 65535 and 1 (bits 0 and 2) across the wrap, then 100 alone.
  const std::vector<std::uint16_t> sequences = {65534, 65535, 1, 100};
  EXPECT_THAT(MakeNackPacket(0x01020304, 0x4C4D4456, sequences),
              ElementsAre(0x81, 205, 0, 4, 1, 2, 3, 4, 0x4C, 0x4D, 0x44, 0x56,  //
                          0xFF, 0xFE, 0, 0b101, 0, 100, 0, 0));
  const std::vector<std::uint16_t> apart = {10, 27};  // 17 apart: two fields
  EXPECT_THAT(MakeNackPacket(1, 2, apart), ElementsAre(0x81, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0, 0, 0, 27, 0, 0));
}

TEST(RtcpWriters, PliAndByeAndTheWalkReadsThemBack) {
  const auto pli = MakePliPacket(0x01020304, 0x4C4D4456);
  EXPECT_THAT(pli, ElementsAre(0x81, 206, 0, 2, 1, 2, 3, 4, 0x4C, 0x4D, 0x44, 0x56));
  Bytes compound(pli.begin(), pli.end());
  AppendBye(compound, 0x11223344);
  EXPECT_EQ(Bytes(compound.begin() + 12, compound.end()), (Bytes{0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(Walk(compound), (std::vector<Seen>{{1, 206, {1, 2, 3, 4, 0x4C, 0x4D, 0x44, 0x56}},
                                               {1, 203, {0x11, 0x22, 0x33, 0x44}}}));
}

}  // namespace
}  // namespace lomund
