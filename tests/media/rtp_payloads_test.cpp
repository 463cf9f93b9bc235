// Payloads cut once per access unit and packet size, shared by receivers that
// each put their own RTP header in front.

#include "lomund/media/rtp_payloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/media/rtp_packet.h"
#include "lomund/test/rtp_units.h"

namespace lomund::media {
namespace {

// Counts calls to CountedCut across all threads; it is atomic because receivers run concurrently.
std::atomic<int> cuts{0};

// Cuts the unit into consecutive slices of at most max_packet_size bytes: 5000 bytes gives 5
// slices at 1000, and 3000 + 2000 = 2 slices at 3000.
RtpPayloads CountedCut(ByteSpan access_unit, std::size_t max_packet_size) {
  ++cuts;
  RtpPayloads payloads;
  for (std::size_t at = 0; at < access_unit.size(); at += max_packet_size) {
    payloads.Add({access_unit.subspan(at, std::min(max_packet_size, access_unit.size() - at))});
  }
  return payloads;
}

// Eight threads each ask for both packet sizes at once; the memo must run the cutter once per size
// and hand every thread the same object.
TEST(RtpPayloadMemoTest, CutsOncePerPacketSizeHoweverManyAskAtOnce) {
  cuts = 0;
  const Bytes unit(5000, 0x41);
  const RtpPayloadMemo memo;
  std::vector<const RtpPayloads*> small(8);
  std::vector<const RtpPayloads*> large(8);
  {
    // The jthreads join when this block ends, so every Get has returned before the checks below.
    std::vector<std::jthread> receivers;
    for (std::size_t r = 0; r < small.size(); ++r) {
      receivers.emplace_back([&, r] {
        small[r] = &memo.Get(unit, 1000, &CountedCut);
        large[r] = &memo.Get(unit, 3000, &CountedCut);
      });
    }
  }
  // One cut for size 1000 and one for size 3000, however many threads asked.
  EXPECT_EQ(cuts, 2);
  for (std::size_t r = 0; r < small.size(); ++r) {
    EXPECT_EQ(small[r], small[0]);
    EXPECT_EQ(large[r], large[0]);
  }
  EXPECT_EQ(small[0]->size(), 5u);
  EXPECT_EQ(large[0]->size(), 2u);

  // A copy belongs to a unit that may change: it starts empty.
  const RtpPayloadMemo copy = memo;
  // The copy holds no cached payloads, so this Get cuts again, bringing the count from 2 to 3.
  copy.Get(unit, 1000, &CountedCut);
  EXPECT_EQ(cuts, 3);
}

// Builds an Annex B unit from two NAL units of the given sizes, each with the same first byte and
// a patterned body, so sizes can be placed around the packet limit.
Bytes H264Unit(std::size_t first_nal, std::size_t second_nal) {
  Bytes unit;
  for (const std::size_t size : {first_nal, second_nal}) {
    Bytes nal(size);
    nal[0] = 0x65;
    for (std::size_t i = 1; i < size; ++i) nal[i] = static_cast<std::uint8_t>(i * 13 + 1);
    AppendAnnexBNal(unit, nal);
  }
  return unit;
}

Bytes AacUnit(std::size_t size) {
  Bytes unit(size);
  for (std::size_t i = 0; i < size; ++i) unit[i] = static_cast<std::uint8_t>(i * 7);
  return unit;
}

// Two receivers stamping one unit's shared payloads send exactly the packets
// each would have made alone, under their own SSRC and sequence numbers.
template <typename Packetizer>
void ExpectSharedPayloadsMatchOwnPackets(const Bytes& unit, std::size_t max_packet_size, std::uint8_t payload_type) {
  // Distinct SSRCs and starting sequences; 65530 makes the first packetizer's sequence wrap within
  // two units.
  Packetizer first({payload_type, 0x11111111, max_packet_size, 65530});
  Packetizer second({payload_type, 0x22222222, max_packet_size, 700});
  // Copies taken before any use build the reference packets independently, starting from the same
  // state.
  Packetizer first_alone = first;
  Packetizer second_alone = second;
  const RtpPayloadMemo memo;
  for (const std::uint32_t timestamp : {90000u, 93000u}) {
    for (auto [stamper, alone] : {std::pair{&first, &first_alone}, std::pair{&second, &second_alone}}) {
      const RtpPayloads& payloads = stamper->Payloads(memo, unit);
      std::vector<Bytes> own;
      lomund::test::Packetize(*alone, unit, timestamp, own);
      ASSERT_EQ(payloads.size(), own.size());
      for (std::size_t n = 0; n < own.size(); ++n) {
        Bytes packet = {0xEE};  // appended behind what is there
        stamper->AppendPacket(payloads, n, timestamp, packet);
        EXPECT_EQ(Bytes(packet.begin() + 1, packet.end()), own[n]) << "packet " << n;
        RtpPacket parsed;
        ASSERT_TRUE(ParseRtpPacket(own[n], parsed));
        EXPECT_EQ(parsed.ssrc, stamper->config().ssrc);
        EXPECT_LE(own[n].size(), max_packet_size);
      }
      // Stamping shared payloads must advance the sequence exactly as packetizing alone does.
      EXPECT_EQ(stamper->sequence(), alone->sequence());
    }
  }
  // Two timestamps, each advancing by one per payload; with 3 payloads, 65530 + 6 wraps to 0 in 16
  // bits.
  EXPECT_EQ(first.sequence(), static_cast<std::uint16_t>(65530 + 2 * first.Payloads(memo, unit).size()));
}

// Cases: one NAL far below and one far above the limit, both just under it, a tiny limit forcing
// fragments, and AAC units small, large and over a tiny limit.
TEST(RtpStamperTest, SharedPayloadsGiveEachReceiverItsOwnPackets) {
  ExpectSharedPayloadsMatchOwnPackets<H264RtpPacketizer>(H264Unit(30, 3000), 1200, 96);
  ExpectSharedPayloadsMatchOwnPackets<H264RtpPacketizer>(H264Unit(1188, 1189), 1200, 96);
  ExpectSharedPayloadsMatchOwnPackets<H264RtpPacketizer>(H264Unit(5, 40), 15, 96);
  ExpectSharedPayloadsMatchOwnPackets<AacRtpPacketizer>(AacUnit(300), 1200, 97);
  ExpectSharedPayloadsMatchOwnPackets<AacRtpPacketizer>(AacUnit(8191), 1200, 97);
  ExpectSharedPayloadsMatchOwnPackets<AacRtpPacketizer>(AacUnit(3), 17, 97);
}

}  // namespace
}  // namespace lomund::media
