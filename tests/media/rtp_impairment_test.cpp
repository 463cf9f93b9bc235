// Real bitstreams through our packetizers, a seeded lossy network and our
// depacketizers: whatever comes out must be exactly what went in.

#include <gtest/gtest.h>

#include <map>

#include "lomund/media/aac_rtp_depacketizer.h"
#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/h264_rtp_depacketizer.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/test/impairment.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/rtp_units.h"

namespace lomund::media {
namespace {

// RTP timestamp distance between consecutive video access units: PacketizeAll stamps unit i with i
// * 3000, so dividing a timestamp that comes out by 3000 gives the index of the source unit to
// compare it with.
constexpr std::uint32_t kVideoStep = 3000;
// Same scheme for audio: unit i is stamped i * 1024, and timestamp / 1024 recovers its index.
constexpr std::uint32_t kAudioStep = 1024;

// The packetizer is taken by value, so the caller's object never advances; the packets of all
// units are appended into one list in send order, which the tests then index by position.
template <typename Packetizer>
std::vector<Bytes> PacketizeAll(Packetizer packetizer, const std::vector<Bytes>& units, std::uint32_t step) {
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < units.size(); ++i)
    lomund::test::Packetize(packetizer, units[i], static_cast<std::uint32_t>(i) * step, packets);
  return packets;
}

// True if any NAL unit in the Annex B access unit has a keyframe type, judged from its first byte;
// a unit that splits into no NAL units gives false.
bool HasKeyframeNal(const Bytes& unit) {
  for (const ByteSpan nal : SplitAnnexB(unit)) {
    if (IsKeyframeNal(nal[0])) return true;
  }
  return false;
}

// The units the depacketizer hands out, in order, as (timestamp, unit).
std::vector<H264AccessUnit> DepacketizeH264(const std::vector<Bytes>& packets, const std::vector<std::size_t>& order) {
  H264RtpDepacketizer depacketizer;
  std::vector<H264AccessUnit> out;
  H264AccessUnit unit;
  // `order` holds packet indices in delivery order: a lost packet is absent, and a duplicated one
  // appears twice.
  for (const std::size_t i : order) {
    if (!depacketizer.Push(packets[i], unit)) continue;
    // Push fills `unit` only when it returns true; TakePending then drains any further units
    // completed by the same packet. This keeps every unit in the order the depacketizer hands them
    // out.
    do out.push_back(unit);
    while (depacketizer.TakePending(unit));
  }
  return out;
}

// Serves as the unimpaired delivery order of all `count` packets: an empty Impairment with seed 0.
std::vector<std::size_t> InOrder(std::size_t count) { return test::ImpairedOrder(count, {}, 0); }

class RtpImpairmentTest : public testing::Test {
 protected:
  // The fixtures are read and split once for the whole suite and shared by every test; the raw
  // pointers are freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    video_ = new std::vector<Bytes>(test::SplitH264AccessUnits(test::ReadBytes(test::H264Fixture())));
    audio_ = new std::vector<Bytes>(test::SplitAdtsFrames(test::ReadBytes(test::AacFixture())));
  }
  static void TearDownTestSuite() {
    delete video_;
    delete audio_;
  }
  static std::vector<Bytes>* video_;
  static std::vector<Bytes>* audio_;
};
std::vector<Bytes>* RtpImpairmentTest::video_ = nullptr;
std::vector<Bytes>* RtpImpairmentTest::audio_ = nullptr;

TEST_F(RtpImpairmentTest, H264UnitsComeBackWholeAndInOrder) {
  // Starting at sequence 65000 makes the 16-bit sequence number wrap once more than 535 packets
  // are sent, so in-order reassembly is checked across the wrap.
  const std::vector<Bytes> packets = PacketizeAll(
      H264RtpPacketizer({.payload_type = 96, .ssrc = 0, .max_payload_size = 1200, .initial_sequence = 65000}), *video_,
      kVideoStep);
  // More than four packets per unit on average is only possible if large units are split across
  // packets, so the FU-A path is exercised.
  ASSERT_GT(packets.size(), video_->size() * 4) << "keyframes must need FU-A";
  const std::vector<H264AccessUnit> out = DepacketizeH264(packets, InOrder(packets.size()));
  // Every unit, the first too: its first packet is an SPS, which opens a unit.
  ASSERT_EQ(out.size(), video_->size());
  for (std::size_t i = 0; i < video_->size(); ++i) {
    const H264AccessUnit& unit = out[i];
    EXPECT_EQ(unit.timestamp, i * kVideoStep);
    EXPECT_TRUE(unit.data == (*video_)[i]) << "unit " << i;
    EXPECT_EQ(unit.keyframe, HasKeyframeNal((*video_)[i])) << "unit " << i;
  }
}

// Under loss a unit may be dropped, so the test only asks that every unit that does come out is
// byte-exact and that units come out in increasing timestamp order.
TEST_F(RtpImpairmentTest, H264UnitsHandedOutUnderLossAreExact) {
  const std::vector<Bytes> packets =
      PacketizeAll(H264RtpPacketizer({.payload_type = 96, .ssrc = 0, .max_payload_size = 1200, .initial_sequence = 0}),
                   *video_, kVideoStep);
  // Light mixed impairment, heavier mixed with delay, loss alone, and duplication plus reordering
  // with long delays and no loss.
  const test::Impairment impairments[] = {
      {.loss = 0.01, .duplicate = 0.01, .reorder = 0.01},
      {.loss = 0.05, .duplicate = 0.05, .reorder = 0.05, .max_delay = 8},
      {.loss = 0.2, .duplicate = 0.0, .reorder = 0.0},
      {.loss = 0.0, .duplicate = 0.3, .reorder = 0.3, .max_delay = 40},
  };
  std::size_t handed_out = 0;
  for (const test::Impairment& impairment : impairments) {
    // Forty seeds per impairment give different drop and shuffle patterns, and seeding keeps a
    // failure reproducible.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      const std::vector<H264AccessUnit> out =
          DepacketizeH264(packets, test::ImpairedOrder(packets.size(), impairment, seed));
      std::uint32_t previous = 0;
      for (std::size_t k = 0; k < out.size(); ++k) {
        const H264AccessUnit& unit = out[k];
        // A timestamp off the 3000 grid could not belong to any source unit.
        ASSERT_EQ(unit.timestamp % kVideoStep, 0u);
        const std::size_t index = unit.timestamp / kVideoStep;
        ASSERT_LT(index, video_->size());
        ASSERT_TRUE(unit.data == (*video_)[index]) << "seed " << seed << ": unit " << index << " handed out damaged";
        if (k > 0) {
          // Strictly greater, so a unit handed out twice or a late unit after a newer one both
          // fail.
          EXPECT_GT(unit.timestamp, previous) << "seed " << seed << ": out of order";
        }
        previous = unit.timestamp;
      }
      handed_out += out.size();
    }
  }
  // Stops a depacketizer from passing by handing out nothing at all.
  EXPECT_GT(handed_out, 0u);
}

// A watch whose first packets were lost has no earlier sequence number to
// show the gap: whatever packet it starts at, no unit may come out short.
TEST_F(RtpImpairmentTest, H264UnitsAreExactWhereverAWatchStarts) {
  const std::vector<Bytes> packets =
      PacketizeAll(H264RtpPacketizer({.payload_type = 96, .ssrc = 0, .max_payload_size = 1200, .initial_sequence = 0}),
                   *video_, kVideoStep);
  const std::vector<std::size_t> all = InOrder(packets.size());
  // Starts at each of the first 200 packets, or at every packet if there are fewer; many of these
  // starts fall inside a fragmented unit.
  for (std::size_t start = 0; start < std::min<std::size_t>(packets.size(), 200); ++start) {
    // Drops the first `start` packets of the in-order list, as if the watch began there.
    const std::vector<H264AccessUnit> out = DepacketizeH264(packets, {all.begin() + static_cast<long>(start), all.end()});
    // Later units arrive whole, so at least one must come out.
    ASSERT_FALSE(out.empty());
    for (const H264AccessUnit& unit : out) {
      const std::size_t index = unit.timestamp / kVideoStep;
      ASSERT_TRUE(unit.data == (*video_)[index]) << "start " << start << ": unit " << index << " handed out short";
    }
  }
}

TEST_F(RtpImpairmentTest, AacUnitsHandedOutUnderLossAreExact) {
  // Small packets so that every unit is cut into fragments.
  const std::vector<Bytes> packets =
      PacketizeAll(AacRtpPacketizer({.payload_type = 97, .ssrc = 0, .max_payload_size = 200, .initial_sequence = 0}),
                   *audio_, kAudioStep);
  // More packets than units shows that at least some units were cut into fragments at 200 bytes.
  ASSERT_GT(packets.size(), audio_->size());
  // {} is the unimpaired case and the only one where every unit must come out.
  const test::Impairment impairments[] = {{},
                                          {.loss = 0.02, .duplicate = 0.02, .reorder = 0.02},
                                          {.loss = 0.1, .duplicate = 0.1, .reorder = 0.1, .max_delay = 6}};
  for (const test::Impairment& impairment : impairments) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      AacRtpDepacketizer depacketizer;
      AacAccessUnit unit;
      std::size_t count = 0;
      for (const std::size_t i : test::ImpairedOrder(packets.size(), impairment, seed)) {
        if (!depacketizer.Push(packets[i], unit)) continue;
        const std::size_t index = unit.timestamp / kAudioStep;
        ASSERT_LT(index, audio_->size());
        ASSERT_TRUE(unit.data == (*audio_)[index]) << "seed " << seed << ": unit " << index << " damaged";
        ++count;
      }
      // The unit count is checked only when nothing was lost, duplicated or reordered.
      if (impairment.loss == 0 && impairment.duplicate == 0 && impairment.reorder == 0) {
        EXPECT_EQ(count, audio_->size());
      }
    }
  }
}

}  // namespace
}  // namespace lomund::media
