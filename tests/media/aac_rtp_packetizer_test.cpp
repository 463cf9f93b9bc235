/*
 * Checks how the AAC packetizer splits one access unit into RTP packets. Each packet carries a
 * 12-byte RTP header, then 2 bytes of AU-headers-length and one 2-byte AU header, then a slice of
 * the unit. Pieces are checked for size, sequence, timestamp and marker, and are then joined again
 * to compare with the input. Other tests check that units too large for the 13-bit size field are
 * refused, that empty units are ignored, and that a packet size too small for any payload is
 * rejected.
 */
#include "lomund/media/aac_rtp_packetizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lomund/error.h"
#include "lomund/media/rtp_packet.h"
#include "lomund/test/rtp_units.h"

namespace lomund::media {
namespace {

// The sequence starts at 500, so the sequence of packet i is expected to be 500 + i.
AacRtpPacketizerConfig Config(std::size_t max_payload_size) {
  return {.payload_type = 97, .ssrc = 0x4C4D4441, .max_payload_size = max_payload_size, .initial_sequence = 500};
}

Bytes Unit(std::size_t size) {
  Bytes unit(size);
  // An index-dependent pattern, so a piece that is lost, repeated or out of order changes the
  // joined bytes.
  for (std::size_t i = 0; i < size; ++i) unit[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return unit;
}

TEST(AacRtpPacketizerTest, FragmentsUnitsThatDoNotFit) {
  struct Case {
    std::size_t max_payload_size, unit_size;
    std::vector<std::size_t> pieces;
  };
  // Each packet has 16 bytes of headers, so a maximum of 1200 leaves 1184 payload bytes. For 8191
  // that gives six full pieces and 8191 - 6 * 1184 = 1087 bytes in the last. A maximum of 17
  // leaves one byte per packet.
  const Case cases[] = {
      {1200, 1184, {1184}}, {1200, 1185, {1184, 1}}, {1200, 8191, {1184, 1184, 1184, 1184, 1184, 1184, 1087}},
      {17, 3, {1, 1, 1}},   {1200, 1, {1}},
  };
  for (const Case& c : cases) {
    AacRtpPacketizer packetizer(Config(c.max_payload_size));
    const Bytes unit = Unit(c.unit_size);
    std::vector<Bytes> packets;
    lomund::test::Packetize(packetizer, unit, 48000, packets);
    ASSERT_EQ(packets.size(), c.pieces.size()) << c.unit_size;
    Bytes rebuilt;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Bytes& p = packets[i];
      RtpPacket parsed;
      ASSERT_TRUE(ParseRtpPacket(p, parsed));
      EXPECT_EQ(p.size(), 16 + c.pieces[i]);
      EXPECT_LE(p.size(), c.max_payload_size);
      EXPECT_EQ(parsed.sequence, 500 + i);
      // Every piece of one unit shares the unit's timestamp.
      EXPECT_EQ(parsed.timestamp, 48000u);
      EXPECT_EQ(parsed.payload_type, 97);
      EXPECT_EQ(parsed.marker, i + 1 == packets.size()) << c.unit_size << " piece " << i;
      EXPECT_EQ(p[12], 0x00);
      EXPECT_EQ(p[13], 0x10) << "16 bits of AU headers";
      // Every piece carries the whole unit's size, not its own, shifted left by 3 so the 3-bit
      // AU-index is 0; 8191 << 3 = 65528 still fits in 16 bits.
      EXPECT_EQ((p[14] << 8 | p[15]), static_cast<int>(c.unit_size << 3)) << "AU-size of the whole unit, index 0";
      rebuilt.insert(rebuilt.end(), p.begin() + 16, p.end());
    }
    EXPECT_EQ(rebuilt, unit);
  }
}

TEST(AacRtpPacketizerTest, RefusesUnitsBeyondThirteenBitsAndIgnoresEmptyOnes) {
  AacRtpPacketizer packetizer(Config(1200));
  std::vector<Bytes> packets;
  try {
    lomund::test::Packetize(packetizer, Unit(8192), 0, packets);
    FAIL() << "8192 bytes accepted";
  } catch (const Error& e) {
    // 8191 is the largest size a 13-bit field can hold, so 8192 is the first size refused.
    EXPECT_THAT(e.what(), testing::EndsWith("check failed: access_unit.size() <= kMaxAuSize - AAC access unit of "
                                            "8192 bytes does not fit a 13-bit size field"));
  }
  lomund::test::Packetize(packetizer, {}, 0, packets);
  EXPECT_TRUE(packets.empty());
  // The refused unit also left the sequence at 500 and appended no packet.
  EXPECT_EQ(packetizer.sequence(), 500) << "nothing sent, nothing counted";
}

TEST(AacRtpPacketizerTest, ChecksTheMaximumPacketSize) {
  try {
    // 16 is exactly the 12-byte RTP header plus the 4 AU-header bytes, leaving no payload; 17 is
    // the smallest size accepted.
    AacRtpPacketizer packetizer(Config(16));
    FAIL() << "16 accepted";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), testing::EndsWith("check failed: config_.max_payload_size > kRtpHeaderSize + "
                                            "kAuHeaderSectionBytes - max_payload_size 16 leaves no room for an "
                                            "AAC payload"));
  }
}

}  // namespace
}  // namespace lomund::media
