// The peer sender over real connected link pairs (inside the test namespace):
// what the answering side depacketizes equals what was published, also under
// loss, with both
// tracks' RTP times counted from the first video unit; two viewers of one bus
// get the same payloads, cut once, behind headers of their own, and one
// viewer's loss costs the other nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/media/aac_rtp_depacketizer.h"
#include "lomund/media/h264_rtp_depacketizer.h"
#include "lomund/media/rtp_packet.h"
#include "lomund/media/rtp_payloads.h"
#include "lomund/session/peer_sender.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/packet_loss.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/wait.h"
#include "lomund/transport/rtp_ids.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using lomund::test::WaitUntil;

constexpr std::int64_t kBase = 987'654'321;
constexpr int kVideoUnits = 60;
constexpr int kAudioUnits = 90;

// One NAL unit behind a 4-byte start code; sizes from a few bytes to several
// packets, without any 00 00 inside.
std::vector<std::uint8_t> NalUnit(int index, bool keyframe) {
  std::vector<std::uint8_t> data = {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)};
  const int size = 3 + (index * 397) % 4000;
  for (int i = 0; i < size; ++i) data.push_back(static_cast<std::uint8_t>(1 + (index + i) % 250));
  return data;
}

std::vector<std::uint8_t> AacUnit(int index) {
  std::vector<std::uint8_t> data(100 + (index * 37) % 300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(index * 7 + i);
  return data;
}

// The video units the packets rebuild; the depacketizer drops the first unit
// it meets (no known boundary yet).
std::vector<media::H264AccessUnit> RebuiltVideo(const std::vector<std::vector<std::uint8_t>>& packets) {
  media::H264RtpDepacketizer depacketizer;
  std::vector<media::H264AccessUnit> units;
  for (const auto& packet : packets) {
    media::H264AccessUnit unit;
    if (!depacketizer.Push(packet, unit)) continue;
    units.push_back(unit);
    while (depacketizer.TakePending(unit)) units.push_back(unit);
  }
  return units;
}

std::vector<media::AacAccessUnit> RebuiltAudio(const std::vector<std::vector<std::uint8_t>>& packets) {
  media::AacRtpDepacketizer depacketizer;
  std::vector<media::AacAccessUnit> units;
  for (const auto& packet : packets) {
    media::AacAccessUnit unit;
    if (depacketizer.Push(packet, unit)) units.push_back(unit);
  }
  return units;
}

// The published audio unit's index from its RTP time.
std::int64_t AudioIndex(const media::AacAccessUnit& unit) {
  return (static_cast<std::int64_t>(unit.timestamp) * 10'000'000 / 48000 + 100) / 213'333;
}

int VideoIndex(const media::H264AccessUnit& unit) {
  return static_cast<int>((static_cast<std::int64_t>(unit.timestamp) * 1000 + 4500) / 9 / 333'333);
}

// Checked units (those before kVideoUnits) among the rebuilt ones.
std::size_t CheckedUnits(const std::vector<media::H264AccessUnit>& units) {
  return static_cast<std::size_t>(
      std::count_if(units.begin(), units.end(), [](const auto& unit) { return VideoIndex(unit) < kVideoUnits; }));
}

// Checked audio units (those before kAudioUnits) among the rebuilt ones.
std::size_t CheckedAudioUnits(const std::vector<media::AacAccessUnit>& units) {
  return static_cast<std::size_t>(
      std::count_if(units.begin(), units.end(), [](const auto& unit) { return AudioIndex(unit) < kAudioUnits; }));
}

// Without loss, and with loss of the link's UDP datagrams, each way: the
// viewer asks for what is lost and the sharer sends it again.
TEST(PeerSenderOverALink, TheAnswererRebuildsThePublishedUnits) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  // Units after the checked ones, so that losses among those show as gaps.
  constexpr int kTrailingUnits = 10;
  for (const int loss_percent : {0, 10}) {
    SCOPED_TRACE(loss_percent);
    lomund::test::LinkPair pair;
    ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
    std::optional<lomund::test::UdpPortLoss> loss;
    if (loss_percent > 0) loss.emplace(pair.CandidatePorts(), loss_percent);
    daemon::FrameBus frames;
    daemon::AudioBus audio;
    PeerSender sender(pair.offerer.get(), &frames, &audio, 48000);
    sender.Start();
    ASSERT_TRUE(WaitUntil([&] { return frames.SubscriberCount() == 1 && audio.SubscriberCount() == 1; }));

    // Units in time order, paced so that no queue overflows.
    int next_audio = 0;
    for (int v = 0; v < kVideoUnits + kTrailingUnits; ++v) {
      const std::int64_t video_pts = kBase + v * 333'333;
      auto frame = std::make_shared<encode::EncodedFrame>();
      frame->data = NalUnit(v, v % 20 == 0);
      frame->pts = video_pts;
      frame->keyframe = v % 20 == 0;
      frames.Publish(frame);
      for (; kBase + next_audio * 213'333 < video_pts + 333'333; ++next_audio) {
        auto unit = std::make_shared<encode::EncodedAudioFrame>();
        unit->data = AacUnit(next_audio);
        unit->pts = kBase + next_audio * 213'333;
        audio.Publish(unit);
      }
      // At the real frame rate: a sender thread starved for longer than the
      // subscription's eight frames would rightly drop to the next keyframe.
      std::this_thread::sleep_for(33ms);
    }
    // The first unit is dropped (no known boundary), a sender thread starved
    // on a busy machine may skip one, and under loss a loop thread starved
    // past a packet's last request may take a few more. Without requests,
    // 13 to 18 of the 60 are lost.
    // Sound lost near the end may come back after the last picture.
    const std::size_t wanted = kVideoUnits - (loss ? 6 : 2);
    const std::size_t wanted_audio = kAudioUnits - 2;
    const auto received_all = [&](const lomund::test::LinkEvents& events) {
      return CheckedUnits(RebuiltVideo(events.video)) >= wanted &&
             CheckedAudioUnits(RebuiltAudio(events.audio)) >= wanted_audio;
    };
    ASSERT_TRUE(pair.answerer_events.WaitFor(received_all)) << [&] {
      std::string missing;
      std::vector<bool> seen(kVideoUnits + kTrailingUnits);
      pair.answerer_events.WaitFor([&](const lomund::test::LinkEvents& events) {
        for (const auto& unit : RebuiltVideo(events.video)) seen.at(static_cast<std::size_t>(VideoIndex(unit))) = true;
        return true;
      });
      for (int v = 0; v < kVideoUnits; ++v) {
        if (!seen[static_cast<std::size_t>(v)]) missing += " " + std::to_string(v);
      }
      return "units missing:" + missing + ", audio units " +
             std::to_string(CheckedAudioUnits(RebuiltAudio(pair.answerer_events.audio))) + ", resent " +
             std::to_string(pair.offerer->ResentPackets());
    }();
    sender.Stop();
    pair.offerer->Close();
    pair.answerer->Close();
    if (loss) {
      EXPECT_GT(pair.offerer->ResentPackets(), 0u);
    }

    // Every unit but the first must be the published unit with its RTP time.
    const std::vector<media::H264AccessUnit> video_units = RebuiltVideo(pair.answerer_events.video);
    for (const media::H264AccessUnit& unit : video_units) {
      const int v = VideoIndex(unit);
      ASSERT_LT(v, kVideoUnits + kTrailingUnits);
      EXPECT_EQ(unit.timestamp, static_cast<std::uint32_t>((v * 333'333LL * 9 + 500) / 1000)) << "unit " << v;
      EXPECT_EQ(unit.data, NalUnit(v, v % 20 == 0)) << "unit " << v;
      EXPECT_EQ(unit.keyframe, v % 20 == 0) << "unit " << v;
    }

    // Every audio unit must be the published unit with its RTP time.
    const std::vector<media::AacAccessUnit> audio_units = RebuiltAudio(pair.answerer_events.audio);
    for (const media::AacAccessUnit& unit : audio_units) {
      const std::int64_t k = AudioIndex(unit);
      EXPECT_EQ(unit.timestamp, static_cast<std::uint32_t>((48000LL * k * 213'333 + 5'000'000) / 10'000'000));
      EXPECT_EQ(unit.data, AacUnit(static_cast<int>(k))) << "audio unit " << k;
    }
    EXPECT_GE(CheckedAudioUnits(audio_units), wanted_audio);
  }
}

// Each viewer's video RTP packets, parsed.
std::vector<media::RtpPacket> ParsedVideo(const lomund::test::LinkEvents& events) {
  std::vector<media::RtpPacket> packets;
  for (const auto& bytes : events.video) {
    media::RtpPacket packet;
    EXPECT_TRUE(media::ParseRtpPacket(bytes, packet));
    packets.push_back(packet);
  }
  return packets;
}

// A cutter that must never be needed: the units the viewers were sent hold
// their payloads already.
int late_cuts = 0;
media::RtpPayloads CountLateCut(media::ByteSpan, std::size_t) {
  ++late_cuts;
  return {};
}

TEST(PeerSenderOverALink, TwoViewersGetTheSamePayloadsCutOnceBehindTheirOwnHeaders) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  std::array<lomund::test::LinkPair, 2> pairs;
  for (auto& pair : pairs) ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
  daemon::FrameBus frames;
  PeerSender first(pairs[0].offerer.get(), &frames, nullptr, 48000);
  PeerSender second(pairs[1].offerer.get(), &frames, nullptr, 48000);
  first.Start();
  second.Start();
  ASSERT_TRUE(WaitUntil([&] { return frames.SubscriberCount() == 2; }));

  constexpr int kUnits = 20;
  std::vector<std::shared_ptr<const encode::EncodedFrame>> published;
  for (int v = 0; v < kUnits; ++v) {
    auto frame = std::make_shared<encode::EncodedFrame>();
    frame->data = NalUnit(v + 3, v == 0);  // one to several packets each
    frame->pts = kBase + v * 333'333;
    frame->keyframe = v == 0;
    frames.Publish(frame);
    published.push_back(frame);
    std::this_thread::sleep_for(33ms);
  }
  const std::uint32_t last_time = static_cast<std::uint32_t>(((kUnits - 1) * 333'333LL * 9 + 500) / 1000);
  const auto received_all = [&](const lomund::test::LinkEvents& events) {
    media::RtpPacket last;
    return !events.video.empty() && media::ParseRtpPacket(events.video.back(), last) && last.marker &&
           last.timestamp == last_time;
  };
  for (auto& pair : pairs) ASSERT_TRUE(pair.answerer_events.WaitFor(received_all));
  first.Stop();
  second.Stop();
  for (auto& pair : pairs) {
    pair.offerer->Close();
    pair.answerer->Close();
  }

  const std::vector<media::RtpPacket> one = ParsedVideo(pairs[0].answerer_events);
  const std::vector<media::RtpPacket> other = ParsedVideo(pairs[1].answerer_events);
  ASSERT_EQ(one.size(), other.size());
  for (std::size_t n = 0; n < one.size(); ++n) {
    EXPECT_EQ(std::vector(one[n].payload.begin(), one[n].payload.end()),
              std::vector(other[n].payload.begin(), other[n].payload.end()))
        << "packet " << n;
    EXPECT_EQ(one[n].timestamp, other[n].timestamp) << "packet " << n;
    EXPECT_EQ(one[n].marker, other[n].marker) << "packet " << n;
    for (const auto* viewer : {&one, &other}) {
      EXPECT_EQ((*viewer)[n].ssrc, transport::kVideoSsrc);
      EXPECT_EQ((*viewer)[n].sequence, static_cast<std::uint16_t>((*viewer)[0].sequence + n)) << "packet " << n;
    }
  }
  // Each viewer's sequence starts at a number of its own (1 in 65,536 alike).
  EXPECT_NE(one[0].sequence, other[0].sequence);
  // Every unit was cut when the first viewer took it, and kept for the other.
  for (const auto& frame : published) frame->rtp.Get(frame->data, 1200, &CountLateCut);
  EXPECT_EQ(late_cuts, 0);
}

// Two viewers of one bus, one of them at 10 % loss each way: the lossy one
// asks for what it lost and gets it, and none of that costs the clean one a
// packet or a unit.
TEST(PeerSenderOverALink, OneViewersLossCostsTheOtherNothing) {
  LOMUND_REQUIRE_TEST_NAMESPACE();
  constexpr int kTrailingUnits = 10;
  std::array<lomund::test::LinkPair, 2> pairs;  // clean, lossy
  for (auto& pair : pairs) ASSERT_TRUE(pair.WaitConnected()) << pair.HandoverError();
  lomund::test::UdpPortLoss loss(pairs[1].CandidatePorts(), 10);
  daemon::FrameBus frames;
  PeerSender clean(pairs[0].offerer.get(), &frames, nullptr, 48000);
  PeerSender lossy(pairs[1].offerer.get(), &frames, nullptr, 48000);
  clean.Start();
  lossy.Start();
  ASSERT_TRUE(WaitUntil([&] { return frames.SubscriberCount() == 2; }));

  for (int v = 0; v < kVideoUnits + kTrailingUnits; ++v) {
    auto frame = std::make_shared<encode::EncodedFrame>();
    frame->data = NalUnit(v, v % 20 == 0);
    frame->pts = kBase + v * 333'333;
    frame->keyframe = v % 20 == 0;
    frames.Publish(frame);
    std::this_thread::sleep_for(33ms);
  }
  // As for one viewer: the first unit is dropped, a starved thread may skip
  // one, and under loss a few more may go.
  const auto received = [&](std::size_t wanted) {
    return [wanted](const lomund::test::LinkEvents& events) {
      return CheckedUnits(RebuiltVideo(events.video)) >= wanted;
    };
  };
  EXPECT_TRUE(pairs[0].answerer_events.WaitFor(received(kVideoUnits - 2)));
  EXPECT_TRUE(pairs[1].answerer_events.WaitFor(received(kVideoUnits - 6)));
  clean.Stop();
  lossy.Stop();
  for (auto& pair : pairs) {
    pair.offerer->Close();
    pair.answerer->Close();
  }

  EXPECT_GT(pairs[1].offerer->ResentPackets(), 0u);
  EXPECT_EQ(pairs[0].offerer->ResentPackets(), 0u);
  // Every packet sent to the clean viewer arrived, once and in order.
  const std::vector<media::RtpPacket> packets = ParsedVideo(pairs[0].answerer_events);
  ASSERT_FALSE(packets.empty());
  for (std::size_t n = 0; n < packets.size(); ++n) {
    EXPECT_EQ(packets[n].sequence, static_cast<std::uint16_t>(packets[0].sequence + n)) << "packet " << n;
  }
}

}  // namespace
}  // namespace lomund::session
