/*
 * Checks the H.264 RTP packetizer, which takes one Annex B access unit and a timestamp and writes
 * RTP packets. A NAL unit that fits goes whole after the 12-byte header. A larger one is cut into
 * FU-A fragments behind an indicator byte and an FU header byte. Packets take consecutive 16-bit
 * sequence numbers across calls, and the marker is set only on the last packet of each access
 * unit. Other tests cover the header bytes, the minimum packet size, input without NAL units and
 * zero config values.
 */
#include "lomund/media/h264_rtp_packetizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lomund/error.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/rtp_packet.h"
#include "lomund/test/rtp_units.h"

namespace lomund::media {
namespace {

RtpPacketizerConfig Config(std::size_t max_payload_size, std::uint16_t initial_sequence = 100) {
  return {.payload_type = 96,
          .ssrc = 0x4C4D4456,
          .max_payload_size = max_payload_size,
          .initial_sequence = initial_sequence};
}

// The first byte is the NAL header, and the rest follow a pattern, so rebuilt fragments can be
// compared byte for byte.
Bytes Nal(std::uint8_t header, std::size_t size) {
  Bytes nal(size);
  nal[0] = header;
  for (std::size_t i = 1; i < size; ++i) nal[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return nal;
}

Bytes AccessUnit(const std::vector<Bytes>& nals) {
  Bytes au;
  // Each NAL unit gets a four-byte start code, so the packetizer sees a standard Annex B unit.
  for (const Bytes& nal : nals) AppendAnnexBNal(au, nal);
  return au;
}

RtpPacket Parse(const Bytes& packet) {
  RtpPacket parsed;
  EXPECT_TRUE(ParseRtpPacket(packet, parsed));
  return parsed;
}

TEST(H264RtpPacketizerTest, WritesTheFixedHeader) {
  H264RtpPacketizer packetizer(
      {.payload_type = 0xE0, .ssrc = 0x01020304, .max_payload_size = 1200, .initial_sequence = 0xABCD});
  std::vector<Bytes> packets;
  lomund::test::Packetize(packetizer, AccessUnit({Nal(0x65, 5)}), 0x11223344, packets);
  ASSERT_EQ(packets.size(), 1u);
  // 0x80 is version 2. 0xE0 keeps the marker bit and payload type 0xE0 & 0x7F = 0x60. Then come
  // sequence, timestamp, SSRC and the NAL unit 0x65, 8, 15, 22, 29.
  EXPECT_EQ(packets[0],
            (Bytes{0x80, 0xE0, 0xAB, 0xCD, 0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x03, 0x04, 0x65, 8, 15, 22, 29}))
      << "marker set, payload type cut to seven bits";
  EXPECT_EQ(packetizer.sequence(), 0xABCE);
}

TEST(H264RtpPacketizerTest, CutsLargeUnitsIntoFuAFragments) {
  struct Case {
    std::size_t nal_size;
    std::vector<std::size_t> packet_sizes;
  };
  // At 1200 bytes a packet holds a NAL unit of up to 1188 bytes; beyond that
  // FU-A pieces of up to 1186 bytes follow the header byte.
  const Case cases[] = {
      {1188, {1200}}, {1189, {1200, 16}}, {1187 + 1186, {1200, 1200}}, {1 + 3 * 1186 + 1, {1200, 1200, 1200, 15}}};
  for (const Case& c : cases) {
    H264RtpPacketizer packetizer(Config(1200));
    const Bytes nal = Nal(0x65, c.nal_size);
    std::vector<Bytes> packets;
    lomund::test::Packetize(packetizer, AccessUnit({nal}), 9000, packets);
    std::vector<std::size_t> sizes;
    for (const Bytes& p : packets) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.packet_sizes) << c.nal_size;
    if (packets.size() == 1) {
      EXPECT_TRUE(std::equal(nal.begin(), nal.end(), packets[0].begin() + 12));
      continue;
    }
    // FU-A does not carry the NAL header byte, so the rebuilt unit starts with it before the
    // fragment bodies are added.
    Bytes rebuilt = {nal[0]};
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Bytes& p = packets[i];
      // The indicator keeps the NRI bits of the header (0x65 & 0xE0 = 0x60) and puts type 28 in
      // the low bits: 0x7C.
      EXPECT_EQ(p[12], (0x65 & 0xE0) | 28) << "FU indicator";
      // The FU header carries the original type 5, with 0x80 on the first fragment and 0x40 on the
      // last.
      const std::uint8_t expected_header = 5 | (i == 0 ? 0x80 : 0) | (i + 1 == packets.size() ? 0x40 : 0);
      EXPECT_EQ(p[13], expected_header) << "FU header of piece " << i;
      rebuilt.insert(rebuilt.end(), p.begin() + 14, p.end());
    }
    EXPECT_EQ(rebuilt, nal) << "pieces start after the header byte, which is not repeated";
  }
}

TEST(H264RtpPacketizerTest, SetsTheMarkerOnceAndNumbersPacketsInOrder) {
  H264RtpPacketizer packetizer(Config(1200, 65534));
  std::vector<Bytes> packets;
  const Bytes keyframe = AccessUnit({Nal(0x67, 20), Nal(0x68, 4), Nal(0x65, 3000), Nal(0x65, 1500)});
  const Bytes delta = AccessUnit({Nal(0x41, 100)});
  lomund::test::Packetize(packetizer, keyframe, 3000, packets);
  const std::size_t keyframe_packets = packets.size();
  lomund::test::Packetize(packetizer, delta, 6000, packets);
  // SPS and PPS fit whole: 2 packets. The 3000-byte slice leaves 2999 bytes, which is 2 * 1186 +
  // 627: 3 packets. The 1500-byte slice leaves 1499 bytes, which is 1186 + 313: 2 packets.
  ASSERT_EQ(keyframe_packets, 2u + 3u + 2u);
  ASSERT_EQ(packets.size(), keyframe_packets + 1);
  std::uint16_t expected_sequence = 65534;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const RtpPacket p = Parse(packets[i]);
    // Starting at 65534, the numbers wrap to 0 inside the keyframe.
    EXPECT_EQ(p.sequence, expected_sequence++) << "65535 is followed by 0";
    EXPECT_EQ(p.timestamp, i < keyframe_packets ? 3000u : 6000u);
    EXPECT_EQ(p.marker, i + 1 == keyframe_packets || i + 1 == packets.size()) << i;
    EXPECT_LE(packets[i].size(), 1200u);
  }
}

TEST(H264RtpPacketizerTest, ChecksTheMaximumPacketSize) {
  try {
    // 14 leaves room only for the RTP header and the two FU bytes, with no byte of data.
    H264RtpPacketizer packetizer(Config(14));
    FAIL() << "14 accepted";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), testing::EndsWith("check failed: config_.max_payload_size > kRtpHeaderSize + 2 - "
                                            "max_payload_size 14 is too small to carry an FU-A fragment"));
  }
  H264RtpPacketizer packetizer(Config(15));
  std::vector<Bytes> packets;
  lomund::test::Packetize(packetizer, AccessUnit({Nal(0x65, 5)}), 0, packets);
  // 15 - 12 = 3 is too small for the 5-byte unit whole. Its 4 bytes after the header go one per
  // fragment.
  ASSERT_EQ(packets.size(), 4u) << "a 5-byte unit goes in four one-byte pieces";
  for (const Bytes& p : packets) EXPECT_EQ(p.size(), 15u);
}

TEST(H264RtpPacketizerTest, GivesNothingForUnitsWithoutNalUnits) {
  H264RtpPacketizer packetizer(Config(1200));
  std::vector<Bytes> packets(1);
  lomund::test::Packetize(packetizer, Bytes{0x65, 0x88}, 0, packets);
  lomund::test::Packetize(packetizer, Bytes{0, 0, 1, 0, 0, 1}, 0, packets);
  // Neither input holds a NAL unit. The one element already in packets stays, showing output is
  // appended, not replaced.
  EXPECT_EQ(packets.size(), 1u) << "nothing appended, nothing cleared";
  EXPECT_EQ(packetizer.sequence(), 100);
}

TEST(H264RtpPacketizerTest, DrawsZeroSsrcAndSequence) {
  std::set<std::uint32_t> ssrcs;
  std::set<std::uint16_t> sequences;
  for (int i = 0; i < 8; ++i) {
    // A zero ssrc or initial_sequence in the config is replaced by a value that differs between
    // packetizers; eight of them must give more than four distinct values.
    const H264RtpPacketizer packetizer(Config(1200, 0));
    ssrcs.insert(H264RtpPacketizer({.ssrc = 0}).config().ssrc);
    sequences.insert(packetizer.sequence());
  }
  EXPECT_GT(ssrcs.size(), 4u);
  EXPECT_GT(sequences.size(), 4u);
  // Non-zero values are kept as given.
  EXPECT_EQ(H264RtpPacketizer(Config(1200, 7)).config().ssrc, 0x4C4D4456u);
  EXPECT_EQ(H264RtpPacketizer(Config(1200, 7)).sequence(), 7);
}

}  // namespace
}  // namespace lomund::media
