/*
 * Checks RTP packet parsing and the H.264 and AAC depacketizers that rebuild access units from RTP
 * packets. Push takes one packet and returns true when a unit is complete. A packet that completes
 * two units leaves the second for TakePending. A lost, duplicated or late packet, or a malformed
 * payload, damages the unit it falls in, and that unit is dropped. The H.264 depacketizer asks for
 * a keyframe through TakeKeyframeRequest after dropping a unit. The AAC tests feed packets from
 * AacRtpPacketizer and hand-built ones.
 */
#include <gtest/gtest.h>

#include "lomund/media/aac_rtp_depacketizer.h"
#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/h264_rtp_depacketizer.h"
#include "lomund/media/rtp_packet.h"
#include "lomund/test/rtp_units.h"

namespace lomund::media {
namespace {

Bytes Packet(std::uint16_t sequence, std::uint32_t timestamp, bool marker, const Bytes& payload) {
  // Version 2, then marker bit and payload type 96, big-endian sequence and timestamp, and SSRC 01
  // 02 03 04.
  Bytes p = {0x80,
             static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96),
             static_cast<std::uint8_t>(sequence >> 8),
             static_cast<std::uint8_t>(sequence),
             static_cast<std::uint8_t>(timestamp >> 24),
             static_cast<std::uint8_t>(timestamp >> 16),
             static_cast<std::uint8_t>(timestamp >> 8),
             static_cast<std::uint8_t>(timestamp),
             1,
             2,
             3,
             4};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(ParseRtpPacketTest, AcceptsWellFormedAndRefusesMalformedPackets) {
  struct Case {
    const char* name;
    Bytes packet;
    bool ok;
    Bytes payload;
  };
  // The marker bit and payload type 0x60, sequence 0x1234, timestamp 9; `with` replaces only the
  // first byte, which holds version, padding, extension and CSRC count.
  const Bytes header = {0x80, 0xE0, 0x12, 0x34, 0, 0, 0, 9, 0xCA, 0xFE, 0xBA, 0xBE};
  auto with = [&](std::uint8_t b0, const Bytes& rest) {
    Bytes p = header;
    p[0] = b0;
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
  };
  // Padding: the last byte counts the padding bytes, itself included, so {1, 2, 0, 0, 3} drops
  // three and leaves {1, 2}. A count of 0, or one larger than the payload, is refused. An
  // extension gives its length in 4-byte words after a 4-byte header, and all of it must be
  // present.
  const Case cases[] = {
      {"plain", with(0x80, {1, 2, 3}), true, {1, 2, 3}},
      {"empty payload", with(0x80, {}), true, {}},
      {"too short", Bytes(11, 0x80), false, {}},
      {"version 1", with(0x40, {1}), false, {}},
      {"four CSRCs in 20 bytes", with(0x84, Bytes(8, 0)), false, {}},
      {"two CSRCs", with(0x82, {0, 0, 0, 1, 0, 0, 0, 2, 7}), true, {7}},
      {"extension of one word", with(0x90, {0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 5}), true, {5}},
      {"extension cut short", with(0x90, {0xBE, 0xDE, 0, 2, 9, 9, 9, 9}), false, {}},
      {"extension header cut", with(0x90, {0xBE, 0xDE}), false, {}},
      {"padding", with(0xA0, {1, 2, 0, 0, 3}), true, {1, 2}},
      {"padding count 0", with(0xA0, {1, 2, 0}), false, {}},
      {"padding past the header", with(0xA0, {1, 2, 4}), false, {}},
      {"padding of the whole payload", with(0xA0, {0, 0, 3}), true, {}},
  };
  for (const Case& c : cases) {
    RtpPacket parsed;
    ASSERT_EQ(ParseRtpPacket(c.packet, parsed), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), c.payload) << c.name;
    EXPECT_TRUE(parsed.marker);
    EXPECT_EQ(parsed.payload_type, 0x60);
    EXPECT_EQ(parsed.sequence, 0x1234);
    EXPECT_EQ(parsed.timestamp, 9u);
    EXPECT_EQ(parsed.ssrc, 0xCAFEBABEu);
  }
}

// One step of a scenario: a packet in, and the units expected out of that
// Push and the TakePending calls after it (as timestamps).
struct Step {
  Bytes packet;
  std::vector<std::uint32_t> out;
};

void ExpectUnitsAfter(H264RtpDepacketizer& depacketizer, const char* name, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::vector<std::uint32_t> out;
    H264AccessUnit unit;
    // Push hands out the first completed unit; the loop then drains any other unit the same packet
    // completed.
    if (depacketizer.Push(steps[i].packet, unit)) {
      out.push_back(unit.timestamp);
      while (depacketizer.TakePending(unit)) out.push_back(unit.timestamp);
    }
    EXPECT_EQ(out, steps[i].out) << name << ", packet " << i;
  }
}

void ExpectUnitsFromTheFirstPacket(const char* name, const std::vector<Step>& steps) {
  H264RtpDepacketizer depacketizer;
  ExpectUnitsAfter(depacketizer, name, steps);
}

const Bytes kSlice = {0x41, 0x9A, 0x01};

// The depacketizer cannot know where the unit of its first packet began, so
// it drops that unit. The scenarios below start after one such unit: a packet
// just before their first, with the marker bit set.
void LeadIn(H264RtpDepacketizer& depacketizer, const Bytes& first_packet) {
  // The lead-in packet takes the sequence and timestamp just before those of the first packet. The
  // uint16 cast wraps sequence 0 to 65535.
  const auto sequence = static_cast<std::uint16_t>(first_packet[2] << 8 | first_packet[3]);
  const std::uint32_t timestamp = static_cast<std::uint32_t>(first_packet[4]) << 24 | first_packet[5] << 16 |
                                  first_packet[6] << 8 | first_packet[7];
  H264AccessUnit unit;
  // The lead-in unit is dropped, since nothing before it showed where it began, but its marker
  // tells where the scenario's first unit starts.
  EXPECT_FALSE(depacketizer.Push(Packet(static_cast<std::uint16_t>(sequence - 1), timestamp - 1, true, kSlice), unit));
}

void ExpectUnits(const char* name, const std::vector<Step>& steps) {
  H264RtpDepacketizer depacketizer;
  LeadIn(depacketizer, steps.front().packet);
  ExpectUnitsAfter(depacketizer, name, steps);
}
// 0x7C is an FU-A indicator (NRI 3, type 28). The second bytes are FU headers of type 5: 0x85 has
// the start bit, 0x05 neither bit, 0x45 the end bit.
const Bytes kFuStart = {0x7C, 0x85, 0xAA};
const Bytes kFuMiddle = {0x7C, 0x05, 0xBB};
const Bytes kFuEnd = {0x7C, 0x45, 0xCC};

TEST(H264RtpDepacketizerTest, FollowsSequenceNumbers) {
  ExpectUnits("65535 then 0 are consecutive",
              {{Packet(65535, 1, false, kSlice), {}}, {Packet(0, 1, true, kSlice), {1}}});
  ExpectUnits(
      "a duplicate is dropped",
      {{Packet(10, 1, false, kSlice), {}}, {Packet(10, 1, false, kSlice), {}}, {Packet(11, 1, true, kSlice), {1}}});
  ExpectUnits(
      "a late packet is dropped",
      {{Packet(10, 1, false, kSlice), {}}, {Packet(9, 1, false, kSlice), {}}, {Packet(11, 1, true, kSlice), {1}}});
  ExpectUnits(
      "two lost packets damage the unit",
      {{Packet(10, 1, false, kSlice), {}}, {Packet(13, 1, true, kSlice), {}}, {Packet(14, 2, true, kSlice), {2}}});
}

TEST(H264RtpDepacketizerTest, EndsUnitsByMarkerOrTimestamp) {
  ExpectUnits("a new timestamp ends a unit without marker", {{Packet(1, 100, false, kSlice), {}},
                                                             {Packet(2, 200, false, kSlice), {100}},
                                                             {Packet(3, 200, true, kSlice), {200}}});
  ExpectUnits("a lost middle fragment drops only its unit", {{Packet(1, 100, false, kFuStart), {}},
                                                             {Packet(3, 100, true, kFuEnd), {}},
                                                             {Packet(4, 200, true, kSlice), {200}}});
  ExpectUnits("a fragment without its start damages the unit", {{Packet(1, 100, false, kSlice), {}},
                                                                {Packet(2, 100, true, kFuMiddle), {}},
                                                                {Packet(3, 200, true, kSlice), {200}}});
  ExpectUnits("a marker inside a fragment damages the unit", {{Packet(1, 100, false, kFuStart), {}},
                                                              {Packet(2, 100, true, kFuMiddle), {}},
                                                              {Packet(3, 200, true, kSlice), {200}}});
  ExpectUnits("FU-B damages the unit",
              {{Packet(1, 100, true, {0x5D, 0x85, 0, 0, 1}), {}}, {Packet(2, 200, true, kSlice), {200}}});
  ExpectUnits("a malformed STAP-A damages the unit",
              {{Packet(1, 100, true, {0x18, 0, 5, 0x67}), {}}, {Packet(2, 200, true, kSlice), {200}}});
  ExpectUnits(
      "an empty payload damages the unit",
      {{Packet(1, 100, false, kSlice), {}}, {Packet(2, 100, true, {}), {}}, {Packet(3, 200, true, kSlice), {200}}});
}

// One packet that ends a marker-less unit and is a whole unit itself yields
// both, in order.
TEST(H264RtpDepacketizerTest, KeepsTheSecondUnitCompletedByOnePacket) {
  // Packet 2 ends unit 100 by its new timestamp and is itself a whole unit 200 with its marker, so
  // Push gives 100 and TakePending gives 200.
  ExpectUnits("two units from one packet", {{Packet(1, 100, false, kSlice), {}},
                                            {Packet(2, 200, true, kSlice), {100, 200}},
                                            {Packet(3, 300, true, kSlice), {300}}});
  // Without draining, the second unit comes out on the next call.
  H264RtpDepacketizer depacketizer;
  H264AccessUnit unit;
  LeadIn(depacketizer, Packet(1, 100, false, kSlice));
  EXPECT_FALSE(depacketizer.Push(Packet(1, 100, false, kSlice), unit));
  ASSERT_TRUE(depacketizer.Push(Packet(2, 200, true, kSlice), unit));
  EXPECT_EQ(unit.timestamp, 100u);
  // The pending unit 200 comes out of the next Push ahead of anything else, even though packet 3
  // completes nothing.
  ASSERT_TRUE(depacketizer.Push(Packet(3, 300, false, kSlice), unit));
  EXPECT_EQ(unit.timestamp, 200u);
  EXPECT_FALSE(depacketizer.TakePending(unit));
}

TEST(H264RtpDepacketizerTest, KeepsDamageAcrossAUnitBoundary) {
  // With packet 3 lost, unit 200 may miss its start, so it is dropped along with unit 100.
  ExpectUnits("the marker of one unit and the start of the next lost",
              {{Packet(1, 100, false, kSlice), {}},
               // 2 (marker of 100) and 3 (first packet of 200) are lost.
               {Packet(4, 200, true, kSlice), {}},
               {Packet(5, 300, true, kSlice), {300}}});
  // A single missing packet between a marker-less packet and a new timestamp is counted to unit
  // 100, so unit 200 is taken as whole.
  ExpectUnits("only the marker of one unit lost",
              {{Packet(1, 100, false, kSlice), {}}, {Packet(3, 200, true, kSlice), {200}}});
  ExpectUnits("a unit's last fragment lost",
              {{Packet(1, 100, false, kFuStart), {}}, {Packet(3, 200, true, kSlice), {200}}});
}

TEST(H264RtpDepacketizerTest, ResynchronisesAfterASenderRestart) {
  // 40000 alone is held back, and 40001 confirms the new numbering. Unit 2000 is still dropped
  // because the first packet of its unit may be missing. After the switch, 101 is an old number
  // and is ignored.
  ExpectUnits("a restart with new numbers",
              {{Packet(100, 100, true, kSlice), {100}},
               {Packet(101, 200, true, kSlice), {200}},
               {Packet(40000, 1000, true, kSlice), {}},  // a jump is not believed at once
               {Packet(40001, 2000, true, kSlice), {}},  // confirmed; its unit may miss the first packet
               {Packet(40002, 3000, true, kSlice), {3000}},
               {Packet(101, 200, true, kSlice), {}}});
  ExpectUnits("a lone stray number is ignored", {{Packet(100, 100, false, kSlice), {}},
                                                 {Packet(30000, 5, true, kSlice), {}},
                                                 {Packet(101, 100, true, kSlice), {100}},
                                                 {Packet(102, 200, true, kSlice), {200}}});
}

TEST(H264RtpDepacketizerTest, HandsOutUnitsOnlyFromAKnownBoundary) {
  const Bytes pps = {0x68, 0xCE};
  ExpectUnitsFromTheFirstPacket("the first packet ends its unit",
                                {{Packet(2, 100, true, kSlice), {}}, {Packet(3, 200, true, kSlice), {200}}});
  ExpectUnitsFromTheFirstPacket("a unit whose first packet was lost",
                                {{Packet(2, 100, false, pps), {}},
                                 {Packet(3, 100, true, kSlice), {}},
                                 {Packet(4, 200, true, kSlice), {200}}});
  // The first packet has no marker, but the new timestamp on packet 3 shows where unit 200 begins.
  ExpectUnitsFromTheFirstPacket("a new timestamp marks the boundary", {{Packet(2, 100, false, kSlice), {}},
                                                                       {Packet(3, 200, false, kSlice), {}},
                                                                       {Packet(4, 200, true, kSlice), {200}}});
  ExpectUnitsFromTheFirstPacket("a fragment without its start, then a whole unit",
                                {{Packet(2, 100, false, kFuMiddle), {}}, {Packet(3, 200, true, kSlice), {200}}});
}

// A first packet that opens a unit shows the boundary by itself, so the
// sharer's first keyframe is kept whole. A PPS or an IDR slice may follow the
// unit's SPS, so a unit starting there is not known to be whole.
TEST(H264RtpDepacketizerTest, TakesAUnitOpeningFirstPacketAsABoundary) {
  const Bytes idr = {0x65, 0x88, 0x84};
  struct Case {
    const char* name;
    Bytes first;
    Bytes second;  // with the marker bit
    bool kept;
  };
  const Case cases[] = {
      {"SPS", {0x67, 0x42, 0x00}, idr, true},
      {"PPS", {0x68, 0xCE}, idr, false},
      {"access unit delimiter", {0x09, 0xF0}, idr, true},
      {"STAP-A opening with an SPS", {0x18, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}, idr, true},
      {"STAP-A opening with an access unit delimiter", {0x18, 0, 2, 0x09, 0xF0, 0, 2, 0x68, 0xCE}, idr, true},
      {"first fragment of an IDR slice", kFuStart, kFuEnd, false},
      {"STAP-A opening with a PPS", {0x18, 0, 2, 0x68, 0xCE, 0, 2, 0x06, 0x05}, idr, false},
      {"SEI", {0x06, 0x05, 0x01}, idr, false},
      {"a whole IDR slice", idr, idr, false},
      {"a whole non-IDR slice", kSlice, kSlice, false},
      {"first fragment of a non-IDR slice", {0x5C, 0x81, 0xAA}, {0x5C, 0x41, 0xCC}, false},
      {"middle fragment of an IDR slice", kFuMiddle, kFuEnd, false},
  };
  for (const Case& c : cases) {
    // Only an SPS, an access unit delimiter, or a STAP-A whose first aggregated unit is one of
    // those counts as an opening; every other first packet loses its unit.
    const std::vector<std::uint32_t> first_unit = c.kept ? std::vector<std::uint32_t>{100} : std::vector<std::uint32_t>{};
    // The first packet opens the unit, the second closes it with the marker, and unit 200 checks
    // that the stream goes on.
    ExpectUnitsFromTheFirstPacket(c.name, {{Packet(2, 100, false, c.first), {}},
                                           {Packet(3, 100, true, c.second), first_unit},
                                           {Packet(4, 200, true, kSlice), {200}}});
  }
}

// Which Push calls of a scenario (by index) leave a keyframe request.
std::vector<std::size_t> KeyframeRequestsAfter(const std::vector<Bytes>& packets) {
  H264RtpDepacketizer depacketizer;
  std::vector<std::size_t> requests;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    H264AccessUnit unit;
    if (depacketizer.Push(packets[i], unit)) {
      // Pending units are drained so that only the keyframe request is observed.
      while (depacketizer.TakePending(unit)) {
      }
    }
    // The request is read after each Push, so its index shows which packet led to it.
    if (depacketizer.TakeKeyframeRequest()) requests.push_back(i);
  }
  return requests;
}

TEST(H264RtpDepacketizerTest, AsksForAKeyframeWhenAUnitIsDropped) {
  const Bytes sps = {0x67, 0x42, 0x00};
  const Bytes idr = {0x65, 0x88, 0x84};
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<std::size_t> requests;
  };
  const Case cases[] = {
      {"a link opening at a keyframe",
       {Packet(1, 100, false, sps), Packet(2, 100, true, idr), Packet(3, 200, true, kSlice)},
       {}},
      {"a link opening inside a unit",
       {Packet(1, 100, true, kSlice), Packet(2, 200, true, kSlice), Packet(3, 300, true, kSlice)},
       {0}},
      {"loss within a unit: the pictures after it lack their reference",
       {Packet(1, 100, false, sps), Packet(2, 100, true, idr), Packet(3, 200, false, kSlice),
        Packet(5, 200, true, kSlice)},
       {3}},
      {"several lost across a unit boundary",
       {Packet(1, 100, false, sps), Packet(2, 100, true, idr), Packet(3, 200, false, kSlice),
        Packet(6, 300, true, kSlice)},
       {3}},
      {"a packet lost after a marker",
       {Packet(1, 100, false, sps), Packet(2, 100, true, idr), Packet(4, 300, true, kSlice)},
       {2}},
      {"asked once until a keyframe comes",
       {Packet(1, 100, true, kSlice), Packet(3, 200, true, kSlice), Packet(5, 300, true, kSlice),
        Packet(6, 400, false, sps), Packet(7, 400, true, idr), Packet(9, 500, true, kSlice)},
       {0, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyframeRequestsAfter(c.packets), c.requests) << c.name;
}

TEST(H264RtpDepacketizerTest, RebuildsStapAAndFuA) {
  H264RtpDepacketizer depacketizer;
  H264AccessUnit unit;
  // A STAP-A with a 3-byte SPS and a 2-byte PPS, each behind a 2-byte big-endian size.
  const Bytes stap = {0x18, 0, 3, 0x67, 0x42, 0x00, 0, 2, 0x68, 0xCE};
  // The lead-in has sequence 6, so the STAP-A at 7 opens the first unit after it.
  LeadIn(depacketizer, Packet(7, 90000, false, stap));
  EXPECT_FALSE(depacketizer.Push(Packet(7, 90000, false, stap), unit));
  EXPECT_FALSE(depacketizer.Push(Packet(8, 90000, false, {0x65, 0x88, 0x84}), unit));
  EXPECT_FALSE(depacketizer.Push(Packet(9, 90000, false, kFuStart), unit));
  EXPECT_FALSE(depacketizer.Push(Packet(10, 90000, false, kFuMiddle), unit));
  ASSERT_TRUE(depacketizer.Push(Packet(11, 90000, true, kFuEnd), unit));
  // Each NAL unit is written behind 00 00 00 01. The FU-A pieces rebuild 0x65 from the indicator's
  // NRI bits and the FU header's type, followed by AA BB CC.
  EXPECT_EQ(unit.data, (Bytes{0, 0, 0, 1,    0x67, 0x42, 0x00, 0, 0, 0, 1,    0x68, 0xCE, 0,
                              0, 0, 1, 0x65, 0x88, 0x84, 0,    0, 0, 1, 0x65, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(unit.timestamp, 90000u);
  // The unit holds an IDR slice, so it is marked as a keyframe; the next unit, one non-IDR slice,
  // is not.
  EXPECT_TRUE(unit.keyframe);
  ASSERT_TRUE(depacketizer.Push(Packet(12, 93000, true, kSlice), unit));
  EXPECT_EQ(unit.data, (Bytes{0, 0, 0, 1, 0x41, 0x9A, 0x01}));
  EXPECT_FALSE(unit.keyframe);
}

TEST(H264RtpDepacketizerTest, BoundsAUnitThatNeverEnds) {
  H264RtpDepacketizer depacketizer;
  H264AccessUnit unit;
  Bytes piece(1400, 0x11);
  piece[0] = 0x7C;
  piece[1] = 0x85;
  std::uint16_t sequence = 0;
  EXPECT_FALSE(depacketizer.Push(Packet(sequence++, 100, false, piece), unit));
  piece[1] = 0x05;
  std::size_t most = 0;
  // About 10 MiB of middle fragments of one unit arrive without a marker or new timestamp, so the
  // unit never ends on its own.
  for (std::size_t sent = 0; sent < (std::size_t{10} << 20); sent += piece.size()) {
    EXPECT_FALSE(depacketizer.Push(Packet(sequence++, 100, false, piece), unit));
    most = std::max(most, depacketizer.buffered_bytes());
  }
  EXPECT_LE(most, H264RtpDepacketizer::kMaxUnitBytes);
  // The unit reached the cap, so its marker drops it instead of handing it out.
  EXPECT_FALSE(depacketizer.Push(Packet(sequence++, 100, true, kSlice), unit)) << "the capped unit is dropped";
  ASSERT_TRUE(depacketizer.Push(Packet(sequence++, 200, true, kSlice), unit));
  EXPECT_EQ(unit.timestamp, 200u);
}

Bytes AacPayload(std::uint16_t headers_bits, std::uint16_t au_size, const Bytes& body) {
  // Two bytes of AU-headers-length in bits, then a 13-bit AU-size shifted left by 3 so the
  // AU-index is 0. The cast keeps the low byte of au_size << 3.
  Bytes p = {static_cast<std::uint8_t>(headers_bits >> 8), static_cast<std::uint8_t>(headers_bits),
             static_cast<std::uint8_t>(au_size >> 5), static_cast<std::uint8_t>(au_size << 3)};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(AacRtpDepacketizerTest, RebuildsWholeAndFragmentedUnits) {
  // Sequence 65535 puts the two fragments across the wrap to 0.
  AacRtpPacketizer packetizer({.payload_type = 97, .ssrc = 1, .max_payload_size = 1200, .initial_sequence = 65535});
  Bytes large(1185);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i);
  std::vector<Bytes> packets;
  // 1185 bytes is one more than the 1184 a 1200-byte packet holds, so it goes in two packets.
  lomund::test::Packetize(packetizer, large, 1024, packets);
  ASSERT_EQ(packets.size(), 2u);
  AacRtpDepacketizer depacketizer;
  AacAccessUnit unit;
  EXPECT_FALSE(depacketizer.Push(packets[0], unit));
  ASSERT_TRUE(depacketizer.Push(packets[1], unit));
  EXPECT_EQ(unit.data, large);
  EXPECT_EQ(unit.timestamp, 1024u);

  // Sequence 1 follows the 0 of the second fragment. One 16-bit AU header gives size 2, and the
  // third body byte is past the unit.
  ASSERT_TRUE(depacketizer.Push(Packet(1, 2048, true, AacPayload(16, 2, {7, 8, 9})), unit));
  EXPECT_EQ(unit.data, (Bytes{7, 8})) << "bytes after the unit are ignored";
  EXPECT_EQ(unit.timestamp, 2048u);
}

TEST(AacRtpDepacketizerTest, DropsWhatItCannotRebuild) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
  };
  const Bytes body(600, 0x42);
  const Case cases[] = {
      {"two AU headers", {Packet(1, 0, true, AacPayload(32, 3, {1, 2, 3, 4, 5, 6}))}},
      {"AU-size 0", {Packet(1, 0, true, AacPayload(16, 0, {1}))}},
      {"payload of 4 bytes", {Packet(1, 0, true, AacPayload(16, 1, {}))}},
      {"a lost middle fragment",
       {Packet(1, 0, false, AacPayload(16, 1500, body)), Packet(3, 0, true, AacPayload(16, 1500, body)),
        Packet(4, 0, true, AacPayload(16, 1500, body))}},
      {"a duplicated fragment",
       {Packet(1, 0, false, AacPayload(16, 1200, body)), Packet(1, 0, false, AacPayload(16, 1200, body))}},
      {"a fragment of another unit",
       {Packet(1, 0, false, AacPayload(16, 1200, body)), Packet(2, 1024, true, AacPayload(16, 1300, body))}},
  };
  for (const Case& c : cases) {
    AacRtpDepacketizer depacketizer;
    AacAccessUnit unit;
    for (const Bytes& packet : c.packets) EXPECT_FALSE(depacketizer.Push(packet, unit)) << c.name;
  }
}

TEST(AacRtpDepacketizerTest, StartsAgainAfterALoss) {
  AacRtpDepacketizer depacketizer;
  AacAccessUnit unit;
  const Bytes body(600, 0x42);
  EXPECT_FALSE(depacketizer.Push(Packet(1, 0, false, AacPayload(16, 1200, body)), unit));
  // The gap drops the open fragment, and this packet starts a new unit with timestamp 1024.
  EXPECT_FALSE(depacketizer.Push(Packet(3, 1024, false, AacPayload(16, 1200, body)), unit));
  ASSERT_TRUE(depacketizer.Push(Packet(4, 1024, true, AacPayload(16, 1200, body)), unit));
  EXPECT_EQ(unit.timestamp, 1024u);
  // Two 600-byte fragments make up the declared 1200 bytes.
  EXPECT_EQ(unit.data.size(), 1200u);
}

}  // namespace
}  // namespace lomund::media
