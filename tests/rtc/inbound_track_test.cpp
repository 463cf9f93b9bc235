// The receive side of a track on its own, with the time handed in: what is
// handed on and in which order, which NACKs and reports go to the sender.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "inbound_track.h"
#include "lomund/big_endian.h"
#include "lomund/rtc/round_trip_estimator.h"
#include "lomund/rtcp.h"

namespace lomund::rtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = InboundTrack::Clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::uint32_t kSharer = 0x4C4D4456;
constexpr std::uint8_t kSlice = 1;  // a NAL unit of a P-frame
constexpr std::uint8_t kIdr = 5;
constexpr std::uint8_t kSps = 7;
// Fragments of an IDR slice (FU-A): its first, a middle one, its last.
constexpr std::uint16_t kIdrStart = 0x7C85;
constexpr std::uint16_t kIdrMiddle = 0x7C05;
constexpr std::uint16_t kIdrEnd = 0x7C45;
// The RTP time of the picture after the one at 0, at 30 pictures a second.
constexpr std::uint32_t kNextPicture = 3000;

// `payload`: one byte, a NAL unit's header, or two, those of a fragment.
Bytes Rtp(std::uint16_t sequence, std::uint16_t payload = kSlice, std::uint32_t timestamp = 0) {
  Bytes packet(14, 0);
  packet[0] = 0x80;
  packet[1] = 96;
  WriteBigEndian16(std::span(packet).subspan(2, 2), sequence);
  WriteBigEndian32(std::span(packet).subspan(4, 4), timestamp);
  WriteBigEndian32(std::span(packet).subspan(8, 4), kSharer);
  if (payload > 0xFF) {
    WriteBigEndian16(std::span(packet).subspan(12, 2), payload);
  } else {
    packet[12] = static_cast<std::uint8_t>(payload);
  }
  return packet;
}

struct Nack {
  std::uint32_t media = 0;
  std::vector<std::uint16_t> sequences;  // as the FCIs name them
};

struct ReportBlock {
  std::uint32_t source = 0;
  std::uint8_t fraction = 0;
  std::int32_t lost = 0;
  std::uint32_t highest = 0;
  std::uint32_t jitter = 0;
  std::uint32_t lsr = 0;
  std::uint32_t dlsr = 0;
};

// A receive track with a clock of its own and a record of what it did.
struct Rig {
  explicit Rig(bool video = true, std::uint32_t rate = 90000) : track(video, rate) {
    sink.deliver = [this](std::span<const std::uint8_t> packet) {
      handed_on.push_back(ReadBigEndian16(packet.subspan(2, 2)));
    };
    sink.send_rtcp = [this](std::span<const std::uint8_t> compound) {
      sent.emplace_back(compound.begin(), compound.end());
      ForEachRtcpPacket(compound, [&](const RtcpPacket& packet) {
        if (packet.type == kRtcpTransportFeedback && packet.count == kRtcpFeedbackNack) {
          Nack nack{ReadBigEndian32(packet.body.subspan(4, 4)), {}};
          for (auto fci = packet.body.subspan(8); fci.size() >= 4; fci = fci.subspan(4)) {
            const std::uint16_t pid = ReadBigEndian16(fci.first(2));
            const std::uint16_t blp = ReadBigEndian16(fci.subspan(2, 2));
            nack.sequences.push_back(pid);
            for (int bit = 0; bit < 16; ++bit) {
              if ((blp >> bit) & 1) nack.sequences.push_back(static_cast<std::uint16_t>(pid + bit + 1));
            }
          }
          nacks.push_back(nack);
        }
        if (packet.type == 201 && packet.count == 1 && packet.body.size() >= 28) {
          const auto block = packet.body.subspan(4);
          const std::uint32_t word = ReadBigEndian32(block.subspan(4, 4));
          std::int32_t lost = static_cast<std::int32_t>(word & 0xFFFFFF);
          if (lost & 0x800000) lost -= 0x1000000;
          reports.push_back({ReadBigEndian32(block.first(4)), static_cast<std::uint8_t>(word >> 24), lost,
                             ReadBigEndian32(block.subspan(8, 4)), ReadBigEndian32(block.subspan(12, 4)),
                             ReadBigEndian32(block.subspan(16, 4)), ReadBigEndian32(block.subspan(20, 4))});
        }
      });
    };
  }

  void Receive(std::uint16_t sequence, std::uint16_t payload = kSlice, std::uint32_t timestamp = 0) {
    track.Receive(Rtp(sequence, payload, timestamp), now, sink);
  }
  // Moves the clock on in steps of the connection's tick, polling at each.
  void Advance(Clock::duration by) {
    const Clock::time_point end = now + by;
    while (now < end) {
      now = std::min(end, now + 5ms);
      track.Poll(now, sink);
    }
  }
  std::vector<std::uint16_t> AllNacked() const {
    std::vector<std::uint16_t> all;
    for (const Nack& nack : nacks) all.insert(all.end(), nack.sequences.begin(), nack.sequences.end());
    return all;
  }

  InboundTrack track;
  InboundTrack::Sink sink;
  Clock::time_point now = Clock::time_point{} + 100s;
  std::vector<std::uint16_t> handed_on;
  std::vector<Bytes> sent;
  std::vector<Nack> nacks;
  std::vector<ReportBlock> reports;
};

TEST(InboundTrackTest, PacketsInOrderGoStraightOnWithoutRequests) {
  Rig rig;
  for (std::uint16_t sequence = 100; sequence < 110; ++sequence) {
    rig.Receive(sequence);
    EXPECT_EQ(rig.handed_on.back(), sequence) << "handed on in the same call";
  }
  rig.Advance(500ms);
  EXPECT_THAT(rig.nacks, IsEmpty());
  EXPECT_EQ(rig.track.held(), 0u);
}

TEST(InboundTrackTest, ReorderedPacketsAreHandedOnInOrderWithoutARequest) {
  Rig rig;
  rig.Receive(10);
  rig.Receive(12);
  rig.Receive(13);
  EXPECT_THAT(rig.handed_on, ElementsAre(10)) << "12 and 13 wait for 11";
  rig.now += 2ms;
  rig.Receive(11);
  EXPECT_THAT(rig.handed_on, ElementsAre(10, 11, 12, 13));
  rig.Advance(200ms);
  EXPECT_THAT(rig.nacks, IsEmpty()) << "it came within the reordering wait";
}

TEST(InboundTrackTest, GapIsAskedForOnceBatchedAndFilledInOrderByTheResend) {
  Rig rig;
  rig.Receive(1);
  rig.Receive(4);  // 2 and 3 lost
  rig.Receive(5);
  rig.Receive(9);  // 6, 7 and 8 lost
  rig.Advance(NackList::kReorderWait);
  ASSERT_EQ(rig.nacks.size(), 1u) << "all five in one NACK";
  EXPECT_EQ(rig.nacks[0].media, kSharer);
  EXPECT_THAT(rig.nacks[0].sequences, ElementsAre(2, 3, 6, 7, 8));
  EXPECT_EQ(rig.sent[0].size(), 16u) << "one FCI: PID 2 and its bitmask";
  EXPECT_THAT(rig.handed_on, ElementsAre(1));

  rig.now += 3ms;
  for (const std::uint16_t resent : {3, 2, 7, 6, 8}) rig.Receive(resent);
  EXPECT_THAT(rig.handed_on, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9));
  rig.Advance(1s);
  EXPECT_EQ(rig.nacks.size(), 1u) << "nothing asked again";
  EXPECT_EQ(rig.track.round_trip(), 3ms) << "the resends showed the round trip";
}

TEST(InboundTrackTest, PacketLostForGoodIsAskedForAFewTimesThenGivenUp) {
  Rig rig;
  rig.Receive(1);
  rig.Receive(3);
  const Clock::time_point start = rig.now;
  while (rig.handed_on.size() < 2 && rig.now - start < 3s) rig.Advance(5ms);
  const Clock::duration gave_up_after = rig.now - start;
  EXPECT_THAT(rig.handed_on, ElementsAre(1, 3)) << "the gap is handed on as a gap";
  EXPECT_THAT(rig.AllNacked(), ElementsAre(2, 2, 2, 2));
  // A few requests a round trip apart, then a little more waiting.
  EXPECT_LE(gave_up_after, NackList::kReorderWait +
                               InboundTrack::kDefaultRoundTrip * (NackList::kMaxRequests - 1 + NackList::kGiveUpAfter) +
                               10ms);
  rig.Advance(2s);
  EXPECT_EQ(rig.AllNacked().size(), 4u);
  EXPECT_EQ(rig.track.missing(), 0u);
  rig.Receive(2);
  EXPECT_THAT(rig.handed_on, ElementsAre(1, 3)) << "too late to help";
}

TEST(InboundTrackTest, NewerKeyframeEndsTheWaitForOlderPackets) {
  Rig rig;
  rig.Receive(1);
  rig.Receive(3);
  rig.Receive(4);
  EXPECT_THAT(rig.handed_on, ElementsAre(1));
  rig.Receive(5, kIdr, kNextPicture);
  EXPECT_THAT(rig.handed_on, ElementsAre(1, 3, 4, 5));
  rig.Advance(500ms);
  EXPECT_THAT(rig.nacks, IsEmpty());
}

TEST(InboundTrackTest, LaterSlicesOfAKeyframeLeaveItsEarlierPacketsAskedFor) {
  // A P-frame, then a keyframe in two slices: its parameter sets and a middle
  // fragment of the first slice are lost.
  Rig rig;
  rig.Receive(1);
  rig.Receive(2);
  rig.Receive(4, kIdrStart, kNextPicture);
  rig.Receive(6, kIdrEnd, kNextPicture);
  rig.Receive(7, kIdrStart, kNextPicture);
  rig.Receive(8, kIdrEnd, kNextPicture);
  rig.Advance(20ms);
  EXPECT_THAT(rig.AllNacked(), ElementsAre(3, 5));
  rig.Receive(5, kIdrMiddle, kNextPicture);
  rig.Receive(3, kSps, kNextPicture);
  EXPECT_THAT(rig.handed_on, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

TEST(InboundTrackTest, SoundIsAskedForTheSameWayAndIgnoresPictureKinds) {
  Rig rig(false, 48000);
  rig.Receive(7);
  rig.Receive(9, kIdr);  // the byte means nothing in sound
  rig.Advance(20ms);
  EXPECT_THAT(rig.AllNacked(), ElementsAre(8));
  rig.Receive(8);
  EXPECT_THAT(rig.handed_on, ElementsAre(7, 8, 9));
}

TEST(InboundTrackTest, SequenceNumbersWrap) {
  Rig rig;
  rig.Receive(65534);
  rig.Receive(65535);
  rig.Receive(1);
  rig.Receive(2);
  rig.Advance(20ms);
  EXPECT_THAT(rig.AllNacked(), ElementsAre(0));
  rig.Receive(0);
  EXPECT_THAT(rig.handed_on, ElementsAre(65534, 65535, 0, 1, 2));
  rig.Advance(InboundTrack::kReportInterval);
  ASSERT_FALSE(rig.reports.empty());
  EXPECT_EQ(rig.reports.back().highest, 0x10002u) << "one cycle counted";
  EXPECT_EQ(rig.reports.back().lost, 0);
}

TEST(InboundTrackTest, SharerJumpingSequenceNumbersStaysWithinBounds) {
  Rig rig;
  std::uint16_t sequence = 0;
  std::size_t most_missing = 0;
  std::size_t most_held = 0;
  const Clock::time_point start = rig.now;
  for (int packet = 0; packet < 5000; ++packet) {
    // Gaps of 1 to 37 packets in every step, and now and then a leap past
    // everything the track can hold.
    const int step = packet % 1000 == 999 ? 2000 : 2 + packet % 37;
    sequence = static_cast<std::uint16_t>(sequence + step);
    rig.Receive(sequence);
    most_missing = std::max(most_missing, rig.track.missing());
    most_held = std::max(most_held, rig.track.held());
    rig.Advance(1ms);
  }
  const auto seconds = std::chrono::duration<double>(rig.now - start).count();
  EXPECT_LE(most_missing, NackList::kMaxMissing);
  EXPECT_LE(most_held, ReorderBuffer::kCapacity);
  EXPECT_LE(rig.nacks.size(), seconds * 1s / NackList::kRequestSpacing + 1);
  EXPECT_GT(rig.nacks.size(), seconds * 1s / NackList::kRequestSpacing / 2) << "the flood keeps it asking";
  for (const Nack& nack : rig.nacks) EXPECT_LE(nack.sequences.size(), NackList::kMaxPerRequest + 16);
  EXPECT_GT(rig.handed_on.size(), 2500u) << "packets still go on";
}

TEST(InboundTrackTest, RestartedNumberingIsFollowedOnceConfirmed) {
  Rig rig;
  rig.Receive(100);
  rig.Receive(101);
  rig.Receive(40000);
  rig.Receive(40001);
  rig.Receive(40002);
  EXPECT_THAT(rig.handed_on, ElementsAre(100, 101, 40001, 40002));
  rig.Advance(200ms);
  EXPECT_THAT(rig.nacks, IsEmpty());
}

// Middle 32 bits of an NTP time.
std::uint32_t Middle(std::uint32_t seconds, std::uint32_t fraction) {
  return (seconds << 16) | (fraction >> 16);
}

Bytes SenderReport(std::uint32_t ssrc, std::uint32_t seconds, std::uint32_t fraction) {
  Bytes report(28, 0);
  report[0] = 0x80;
  report[1] = 200;
  report[3] = 6;
  WriteBigEndian32(std::span(report).subspan(4, 4), ssrc);
  WriteBigEndian32(std::span(report).subspan(8, 4), seconds);
  WriteBigEndian32(std::span(report).subspan(12, 4), fraction);
  return report;
}

TEST(InboundTrackTest, ReceiverReportsGiveTheSharerItsRoundTrip) {
  struct Case {
    const char* name;
    Clock::duration one_way;          // each direction
    Clock::duration report_after;     // the sharer's report, after the first is answered
    std::uint32_t ntp_seconds;
  };
  const Case cases[] = {
      {"home", 15ms, 300ms, 0x12345678},
      {"near, report held long", 1ms, 0ms, 0xE0000001},
      {"far", 120ms, 600ms, 0x0000FFFF},
      {"just before ours", 40ms, 950ms, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Receive(1);
    // The first sender report is answered at once.
    rig.track.OnRtcp(SenderReport(kSharer, 1, 0), rig.now);
    rig.Advance(5ms);
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(rig.reports[0].lsr, Middle(1, 0));
    rig.Advance(c.report_after);
    // The sharer sends its report and notes when it left.
    RoundTripEstimator sharer;
    const Clock::time_point sharer_sent = rig.now;
    const Bytes report = SenderReport(kSharer, c.ntp_seconds, 0xABCD0000);
    sharer.NoteSent(report, sharer_sent);
    rig.now += c.one_way;
    rig.track.OnRtcp(report, rig.now);
    const Clock::time_point arrived = rig.now;
    while (rig.reports.size() < 2) rig.Advance(5ms);
    const ReportBlock block = rig.reports.back();
    EXPECT_EQ(block.source, kSharer);
    EXPECT_EQ(block.lsr, Middle(c.ntp_seconds, 0xABCD0000));
    EXPECT_NEAR(block.dlsr, std::chrono::duration<double>(rig.now - arrived).count() * 65536, 1.0);
    sharer.NoteReceived(rig.sent.back(), rig.now + c.one_way);
    ASSERT_TRUE(sharer.latest().has_value());
    using Millis = std::chrono::duration<double, std::milli>;
    EXPECT_NEAR(Millis(*sharer.latest()).count(), Millis(2 * c.one_way).count(), 0.1);
  }
}

TEST(InboundTrackTest, ReceiverReportCountsLossesAndJitter) {
  Rig rig;
  // 20 packets, 4 of them lost for good, sent 10 ms apart but arriving in
  // pairs every 20 ms.
  for (std::uint16_t sequence = 0; sequence < 20; ++sequence) {
    if (sequence % 5 == 2) continue;
    if (sequence % 2 == 0) rig.Advance(20ms);
    rig.Receive(sequence, kSlice, sequence * 900u);
  }
  rig.Advance(2s);
  ASSERT_GE(rig.reports.size(), 2u);
  const ReportBlock& first = rig.reports[0];
  EXPECT_EQ(first.source, kSharer);
  EXPECT_EQ(first.highest, 19u);
  EXPECT_EQ(first.lost, 4);
  EXPECT_EQ(first.fraction, 4 * 256 / 20);
  // Each arrival is 10 ms (900 at 90 kHz) off the spacing the timestamps
  // give; the estimate climbs towards that by a sixteenth each packet.
  EXPECT_GT(first.jitter, 400u);
  EXPECT_LT(first.jitter, 1000u);
  EXPECT_EQ(first.lsr, 0u) << "no sender report yet";
  EXPECT_EQ(rig.reports[1].fraction, 0) << "nothing new lost since";
  EXPECT_EQ(rig.reports[1].lost, 4);
}

}  // namespace
}  // namespace lomund::rtc
