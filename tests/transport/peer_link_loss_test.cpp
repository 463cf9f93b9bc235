// A link pair over a lossy network inside the test namespace: the viewer asks
// for what is lost, the sharer sends it again, and each track's packets come
// out whole and in order.
#include "lomund/transport/peer_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "lomund/big_endian.h"
#include "lomund/rtcp_sender_report.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/packet_loss.h"
#include "lomund/test/test_namespace.h"
#include "lomund/transport/rtp_ids.h"

namespace lomund::transport {
namespace {

using namespace std::chrono_literals;
using test::LinkEvents;
using test::LinkPair;
using test::MakeRtpPacket;

constexpr int kLossPercent = 5;
constexpr std::uint16_t kPackets = 600;  // per track, before the closing ones
constexpr std::uint16_t kClosing = 60;   // sent after, to show the last gaps

using PictureMaker = std::vector<std::uint8_t> (*)(std::uint16_t sequence);

// A packet of one long picture that is no keyframe.
std::vector<std::uint8_t> PictureSlice(std::uint16_t sequence) {
  std::vector<std::uint8_t> packet = MakeRtpPacket(sequence, kVideoSsrc, 1000, kVideoPayloadType);
  packet[12] = 0x41;
  return packet;
}

// A packet of one long keyframe cut in slices of 5 fragments each: every
// slice opens like the keyframe's first.
std::vector<std::uint8_t> KeyframeSliceFragment(std::uint16_t sequence) {
  constexpr int kFragments = 5;
  std::vector<std::uint8_t> packet = MakeRtpPacket(sequence, kVideoSsrc, 1000, kVideoPayloadType);
  const int fragment = sequence % kFragments;
  packet[12] = 0x7C;  // FU-A
  packet[13] = fragment == 0 ? 0x85 : fragment == kFragments - 1 ? 0x45 : 0x05;
  return packet;
}

struct LossCase {
  const char* name;
  PictureMaker picture;
};

void PrintTo(const LossCase& loss_case, std::ostream* out) { *out << loss_case.name; }

class PeerLinkLossTest : public ::testing::TestWithParam<LossCase> {};

std::vector<std::uint16_t> Sequences(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::uint16_t> sequences;
  for (const auto& packet : packets) sequences.push_back(ReadBigEndian16(std::span(packet).subspan(2, 2)));
  return sequences;
}

TEST_P(PeerLinkLossTest, ResendsFillTheGapsOfBothTracksInOrder) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  LinkPair pair;
  ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();

  int dropped = 0;
  {
    test::UdpPortLoss loss(pair.CandidatePorts(), kLossPercent);
    for (std::uint16_t sequence = 0; sequence < kPackets + kClosing; ++sequence) {
      // A sender report per track every 200 packets, as a sharer sends one a
      // second: the answers give the sharer its round trip.
      if (sequence % 200 == 0) {
        const std::uint64_t ntp = (std::uint64_t{0xEC000000} + sequence) << 32;
        pair.offerer->SendRtcp(lomund::BuildSenderReport({kVideoSsrc, ntp, sequence, sequence, 0}, "lomund-video"));
        pair.offerer->SendRtcp(lomund::BuildSenderReport({kAudioSsrc, ntp, sequence, sequence, 0}, "lomund-audio"));
      }
      test::SendVideoPacket(*pair.offerer, GetParam().picture(sequence));
      test::SendAudioPacket(*pair.offerer, MakeRtpPacket(sequence, kAudioSsrc, 300, kAudioPayloadType));
      std::this_thread::sleep_for(2ms);
    }
    // The last requests and resends, under the same loss.
    pair.answerer_events.WaitFor(
        [](const LinkEvents& events) { return events.video.size() >= kPackets && events.audio.size() >= kPackets; },
        5s);
    dropped = loss.dropped();
  }
  ASSERT_GT(dropped, 0) << "the loss table dropped nothing";
  EXPECT_GT(pair.offerer->ResentPackets(), 0u);

  std::vector<std::uint16_t> video;
  std::vector<std::uint16_t> audio;
  pair.answerer_events.WaitFor([&](const LinkEvents& events) {
    video = Sequences(events.video);
    audio = Sequences(events.audio);
    return true;
  });
  for (const auto* track : {&video, &audio}) {
    SCOPED_TRACE(track == &video ? "video" : "audio");
    ASSERT_FALSE(track->empty());
    std::size_t first_ones = 0;
    for (std::size_t i = 0; i < track->size(); ++i) {
      if (i > 0) {
        EXPECT_LT((*track)[i - 1], (*track)[i]) << "handed on out of order at " << i;
      }
      if ((*track)[i] < kPackets) ++first_ones;
    }
    // Without requests, about kLossPercent of them would be missing.
    EXPECT_GE(first_ones, kPackets * 995 / 1000) << dropped << " datagrams dropped";
  }
  pair.offerer->Close();
  pair.answerer->Close();
}

// What is missing before a keyframe's later slices is still asked for.
INSTANTIATE_TEST_SUITE_P(Pictures, PeerLinkLossTest,
                         ::testing::Values(LossCase{"PFrame", PictureSlice},
                                           LossCase{"KeyframeInSlices", KeyframeSliceFragment}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lomund::transport
