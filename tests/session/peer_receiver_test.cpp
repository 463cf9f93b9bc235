// The peer receiver fed by the real RTP packetizers with a libx264 stream
// and AAC units: timestamp unwrapping, media times, the hand-over from the
// holding card, early sound, and parameter-set changes.

#include "lomund/session/peer_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "lomund/clock.h"
#include "lomund/test/log_capture.h"
#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/rtcp_sender_report.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/rtp_units.h"
#include "lomund/transport/rtp_ids.h"
#include "receiving_link.h"

namespace lomund::session {
namespace {

using lomund::test::LogCapture;

struct UnwrapStep {
  std::uint32_t ts;
  std::uint64_t expected;
};

TEST(TimestampUnwrapperTest, ExtendsAcrossWrapsAndLatePackets) {
  constexpr std::uint64_t kWrap = 1ULL << 32;
  const std::vector<std::vector<UnwrapStep>> sequences = {
      // Forwards over the wrap, a late packet from before it, forwards again.
      {{0xFFFFFF00, 0xFFFFFF00}, {0x00000100, kWrap + 0x100}, {0xFFFFFF80, 0xFFFFFF80}, {0x00000200, kWrap + 0x200}},
      // A difference of exactly 2^31 is not a wrap, either way.
      {{0x00000000, 0}, {0x80000000, 0x80000000}, {0x00000000, 0}},
      {{0x80000000, 0x80000000}, {0x00000000, 0}},
      // One more than 2^31 backwards is.
      {{0x80000001, 0x80000001}, {0x00000000, kWrap}},
      // A late-looking packet before any wrap does not go below zero wraps.
      {{0x00000010, 0x10}, {0x90000000, 0x90000000}, {0x00000020, kWrap + 0x20}},
  };
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    PeerReceiver::TimestampUnwrapper unwrapper;
    for (const UnwrapStep& step : sequences[s]) {
      EXPECT_EQ(unwrapper.Unwrap(step.ts), step.expected) << "sequence " << s << " ts " << std::hex << step.ts;
    }
  }
}

class PeerReceiverTest : public testing::Test {
 protected:
  PeerReceiverTest()
      : receiver_(&link_, &frames_, &audio_, 48000, std::make_shared<ManualClock>(SteadyTimePoint{})),
        video_packetizer_({transport::kVideoPayloadType, transport::kVideoSsrc, 1200, 1000}),
        audio_packetizer_({transport::kAudioPayloadType, transport::kAudioSsrc, 1200, 2000}) {
    receiver_.Start();
  }


  static const std::vector<test::Bytes>& Pictures() {
    static const auto units = test::SplitH264AccessUnits(test::ReadBytes(test::H264Fixture()));
    return units;
  }
  static const std::vector<test::Bytes>& Sounds() {
    static const auto units = test::SplitAdtsFrames(test::ReadBytes(test::AacFixture()));
    return units;
  }

  void SendVideo(const test::Bytes& unit, std::uint32_t timestamp) {
    std::vector<media::Bytes> packets;
    lomund::test::Packetize(video_packetizer_, unit, timestamp, packets);
    for (const auto& packet : packets) link_.DeliverVideo(packet);
  }
  void SendAudio(const test::Bytes& unit, std::uint32_t timestamp) {
    std::vector<media::Bytes> packets;
    lomund::test::Packetize(audio_packetizer_, unit, timestamp, packets);
    for (const auto& packet : packets) link_.DeliverAudio(packet);
  }

  std::vector<daemon::FrameBus::Frame> TakeFrames() {
    std::vector<daemon::FrameBus::Frame> taken;
    while (auto frame = video_->PopFor(0)) taken.push_back(std::move(frame));
    return taken;
  }
  std::vector<daemon::AudioBus::Unit> TakeSounds() {
    std::vector<daemon::AudioBus::Unit> taken;
    while (auto unit = sound_->TryPop()) taken.push_back(std::move(unit));
    return taken;
  }

  fakes::ReceivingLink link_;
  daemon::FrameBus frames_;
  daemon::AudioBus audio_;
  std::shared_ptr<daemon::FrameBus::Subscription> video_ = frames_.Subscribe(256, 0);
  std::shared_ptr<daemon::AudioBus::Subscription> sound_ = audio_.Subscribe(4096, -1);
  PeerReceiver receiver_;
  media::H264RtpPacketizer video_packetizer_;
  media::AacRtpPacketizer audio_packetizer_;
};

TEST_F(PeerReceiverTest, OneFrameAtThirtyPerSecondIs333333) {
  ASSERT_TRUE(link_.HasCallbacks());
  LogCapture log(LogLevel::Info);
  SendVideo(Pictures()[0], 0);
  SendVideo(Pictures()[1], 3000);
  const auto frames = TakeFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->pts, 0);
  EXPECT_EQ(frames[1]->pts, 333'333);  // (3,000,000 + 4) / 9
  EXPECT_TRUE(frames[0]->keyframe);
  EXPECT_FALSE(frames[1]->keyframe);
  EXPECT_EQ(frames[0]->duration, 0);
  EXPECT_TRUE(frames[0]->data == Pictures()[0]);  // parameter sets and all
  EXPECT_EQ(log.Count("resume offset"), 0);
}

// A link whose first packets were lost cannot tell where the picture they
// belonged to began: that picture is dropped and the sharer is asked for a
// keyframe, since what follows lacks its reference.
TEST_F(PeerReceiverTest, AsksForAKeyframeWhenTheFirstPictureIsCut) {
  std::vector<media::Bytes> packets;
  lomund::test::Packetize(video_packetizer_, Pictures()[0], 0, packets);
  ASSERT_GT(packets.size(), 1u);
  link_.DeliverVideo(packets.back());  // the end of its last slice
  EXPECT_TRUE(TakeFrames().empty());
  EXPECT_EQ(link_.keyframe_requests.load(), 1);

  SendVideo(Pictures()[0], 3000);  // the keyframe asked for
  const auto frames = TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0]->keyframe);
  EXPECT_EQ(link_.keyframe_requests.load(), 1);
}

// Every picture of this encoder refers to the one before: once one is lost,
// what follows shows damage until a keyframe. The receiver hands out none of
// it, and asks for the keyframe again each round trip and a picture while
// none comes.
TEST_F(PeerReceiverTest, AfterALostPictureNoneGoesOutUntilAKeyframe) {
  const auto& pictures = Pictures();
  std::size_t next_keyframe = 1;
  while (next_keyframe < pictures.size() && !media::FirstNalTypeIs(pictures[next_keyframe], media::kNalTypeSps)) {
    ++next_keyframe;
  }
  ASSERT_GE(next_keyframe, 13u);
  struct Case {
    std::chrono::milliseconds round_trip;
    int requests;  // while 10 pictures come 40 ms apart after the loss
  };
  // The loss shows at 120 ms; asked then and each 133 ms or 53 ms after.
  const Case cases[] = {{std::chrono::milliseconds(100), 3}, {std::chrono::milliseconds(20), 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.round_trip.count());
    fakes::ReceivingLink link;
    link.round_trip = c.round_trip;
    daemon::FrameBus frames;
    daemon::AudioBus audio;
    const auto video = frames.Subscribe(64, 0);
    const auto clock = std::make_shared<ManualClock>(SteadyTimePoint{});
    PeerReceiver receiver(&link, &frames, &audio, 48000, clock);
    receiver.Start();
    media::H264RtpPacketizer packetizer({96, 1, 1200, 1});
    std::uint32_t timestamp = 0;
    const auto send = [&](const test::Bytes& unit, bool lose_last_packet) {
      std::vector<media::Bytes> packets;
      lomund::test::Packetize(packetizer, unit, timestamp += 3000, packets);
      if (lose_last_packet) packets.pop_back();
      for (const auto& packet : packets) link.DeliverVideo(packet);
      clock->Advance(std::chrono::milliseconds(40));
    };
    send(pictures[0], false);
    send(pictures[1], false);
    send(pictures[2], true);  // lost for good
    EXPECT_EQ(link.keyframe_requests.load(), 0) << "not known lost before the next packet";
    send(pictures[3], false);
    EXPECT_EQ(link.keyframe_requests.load(), 1);
    for (std::size_t i = 4; i < 13; ++i) send(pictures[i], false);
    EXPECT_EQ(link.keyframe_requests.load(), c.requests);
    send(pictures[next_keyframe], false);
    const int asked = link.keyframe_requests.load();
    send(pictures[next_keyframe + 1], false);
    clock->Advance(std::chrono::seconds(1));
    send(pictures[next_keyframe + 2], false);
    EXPECT_EQ(link.keyframe_requests.load(), asked) << "no more once the keyframe came";

    std::vector<bool> keyframes;
    while (const auto frame = video->PopFor(0)) keyframes.push_back(frame->keyframe);
    EXPECT_EQ(keyframes, (std::vector<bool>{true, false, true, false, false}));
    link.Close();
  }
}

TEST_F(PeerReceiverTest, TimesCountFromTheFirstPictureRounded) {
  SendVideo(Pictures()[0], 1);
  SendVideo(Pictures()[1], 2);
  const auto frames = TakeFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->pts, 0);
  EXPECT_EQ(frames[1]->pts, 111);  // 222 - 111
}

TEST_F(PeerReceiverTest, HandOverContinuesTheCardsTimeline) {
  struct Case {
    std::int64_t resume_at;
    std::int64_t first_pts;
    int offset_lines;
  };
  const Case cases[] = {{5'000'000, 5'000'000, 1}, {0, 0, 0}};
  for (const Case& c : cases) {
    fakes::ReceivingLink link;
    daemon::FrameBus frames;
    daemon::AudioBus audio;
    const auto video = frames.Subscribe(16, 0);
    const auto sound = audio.Subscribe(16, -1);
    PeerReceiver receiver(&link, &frames, &audio, 48000);
    int calls = 0;
    receiver.on_stream_up = [&] {
      ++calls;
      return c.resume_at;
    };
    receiver.Start();
    media::H264RtpPacketizer pictures({96, 1, 1200, 1});
    media::AacRtpPacketizer sounds({97, 2, 1200, 1});
    const auto send = [&](auto& packetizer, const test::Bytes& unit, std::uint32_t ts, bool is_video) {
      std::vector<media::Bytes> packets;
      lomund::test::Packetize(packetizer, unit, ts, packets);
      for (const auto& packet : packets) is_video ? link.DeliverVideo(packet) : link.DeliverAudio(packet);
    };

    LogCapture log(LogLevel::Info);
    send(pictures, Pictures()[0], 90'000, true);
    send(pictures, Pictures()[1], 93'000, true);
    send(pictures, Pictures()[2], 96'000, true);
    send(sounds, Sounds()[0], 48'000, false);  // the first picture's instant
    EXPECT_EQ(log.Count("resume offset=500ms"), c.offset_lines) << c.resume_at;
    EXPECT_EQ(log.Count("resume offset="), c.offset_lines);
    EXPECT_EQ(calls, 1);

    const auto first = video->PopFor(0);
    const auto second = video->PopFor(0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->pts, c.first_pts);
    EXPECT_EQ(second->pts, c.first_pts + 333'333);
    const auto unit = sound->TryPop();
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->pts, c.first_pts);  // sound keeps its place beside the picture
    link.Close();
  }
}

TEST_F(PeerReceiverTest, SoundBeforeThePictureIsDropped) {
  // Units that complete before any picture are dropped outright.
  SendAudio(Sounds()[0], 48'000);
  SendAudio(Sounds()[1], 49'024);
  EXPECT_TRUE(TakeSounds().empty());

  SendVideo(Pictures()[0], 90'000);  // 1 s on the sharer's clock
  SendVideo(Pictures()[1], 93'000);
  SendAudio(Sounds()[2], 24'000);  // 0.5 s: before the first picture
  SendAudio(Sounds()[3], 48'000);
  SendAudio(Sounds()[4], 49'024);
  const auto sounds = TakeSounds();
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_EQ(sounds[0]->pts, 0);
  EXPECT_EQ(sounds[1]->pts, 213'333);
  EXPECT_EQ(sounds[0]->duration, 213'333);
  EXPECT_TRUE(sounds[0]->data == Sounds()[3]);
}

// The sharer's tracks need not start together: its sender reports say where
// each track's RTP time stands at one instant, here 2 s into the share.
TEST_F(PeerReceiverTest, SenderReportsPlaceSoundWhereverEachTrackStarted) {
  constexpr std::uint32_t kVideoStart = 0xFFFF0000;  // wraps within the test
  constexpr std::uint32_t kAudioStart = 777'000;
  constexpr std::uint64_t kNtp = 0xEC00000040000000ull;
  test::Bytes reports = lomund::BuildSenderReport({transport::kVideoSsrc, kNtp, kVideoStart + 180'000, 60, 9000},
                                                 "lomund-video");
  const test::Bytes audio_report =
      lomund::BuildSenderReport({transport::kAudioSsrc, kNtp, kAudioStart + 96'000, 90, 900}, "lomund-audio");
  reports.insert(reports.end(), audio_report.begin(), audio_report.end());
  link_.DeliverRtcp(reports);

  SendVideo(Pictures()[0], kVideoStart);
  SendVideo(Pictures()[1], kVideoStart + 3000);
  SendAudio(Sounds()[0], kAudioStart - 1024);  // before the first picture
  SendAudio(Sounds()[1], kAudioStart);
  SendAudio(Sounds()[2], kAudioStart + 24'000);
  SendVideo(Pictures()[2], kVideoStart + 6000);
  const auto frames = TakeFrames();
  ASSERT_EQ(frames.size(), 3u);
  const auto sounds = TakeSounds();
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_EQ(sounds[0]->pts, 0);
  EXPECT_EQ(sounds[1]->pts, 5'000'000);
  EXPECT_TRUE(sounds[1]->data == Sounds()[2]);
}

TEST_F(PeerReceiverTest, SoundFollowsTheSharersRate) {
  receiver_.SetClockRate(44100);
  SendVideo(Pictures()[0], 0);
  SendVideo(Pictures()[1], 3000);
  SendAudio(Sounds()[0], 44'100);
  const auto sounds = TakeSounds();
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0]->pts, 10'000'000);
  EXPECT_EQ(sounds[0]->duration, 232'199);  // 10,240,000,000 / 44100
}

// A sharer can make its sound timestamps wrap as often as it likes: each
// unit here is 0x60000000 ticks after the last, so they wrap every few units,
// hundreds of times. Times stay exact while they fit; a unit whose time does
// not fit is dropped.
TEST_F(PeerReceiverTest, SoundTimesStayExactOverManyWraps) {
  constexpr std::uint32_t kStep = 0x60000000;
  constexpr std::uint32_t kUnits = 800;  // 300 wraps
  struct Case {
    std::uint32_t rate;
    std::int64_t step_100ns;  // kStep ticks at the rate, exactly
    std::uint32_t published;  // the units whose time fits
  };
  const Case cases[] = {
      {48000, 335'544'320'000, kUnits},
      // At 1 Hz, k x kStep x 10^7 passes 2^63 - 1 after unit 572.
      {1, 16'106'127'360'000'000, 573},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    fakes::ReceivingLink link;
    daemon::FrameBus frames;
    daemon::AudioBus audio;
    const auto sound = audio.Subscribe(4096, -1);
    PeerReceiver receiver(&link, &frames, &audio, c.rate);
    receiver.Start();
    media::H264RtpPacketizer pictures({96, 1, 1200, 1});
    media::AacRtpPacketizer sounds({97, 2, 1200, 1});
    std::vector<media::Bytes> packets;
    lomund::test::Packetize(pictures, Pictures()[0], 0, packets);
    for (const auto& packet : packets) link.DeliverVideo(packet);
    packets.clear();
    for (std::uint32_t k = 0; k < kUnits; ++k) {
      lomund::test::Packetize(sounds, Sounds()[k % Sounds().size()], k * kStep, packets);
      for (const auto& packet : packets) link.DeliverAudio(packet);
      packets.clear();
    }
    std::uint32_t taken = 0;
    while (const auto unit = sound->TryPop()) {
      ASSERT_EQ(unit->pts, static_cast<std::int64_t>(taken) * c.step_100ns) << "unit " << taken;
      ++taken;
    }
    EXPECT_EQ(taken, c.published);
    link.Close();
  }
}

// Sound arriving on another thread while the hand-over is still stopping
// the card must not go out before the card's last time.
TEST_F(PeerReceiverTest, SoundDuringTheHandOverWaitsForTheOffset) {
  receiver_.on_stream_up = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the card's playback thread joining
    return std::int64_t{5'000'000};
  };
  const auto& pictures = Pictures();
  const auto& units = Sounds();
  std::atomic<bool> picture_out{false};
  std::thread sound([&] {
    // Just at and after the first picture's instant, so that only the offset
    // can lift the sound past the card's time. Goes on a while past the
    // picture.
    int after = 0;
    for (std::uint32_t k = 0; after < 100; ++k) {
      SendAudio(units[k % units.size()], 48'000 + (k % 8) * 1024);
      if (picture_out) ++after;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SendVideo(pictures[0], 90'000);
  SendVideo(pictures[1], 93'000);
  picture_out = true;
  sound.join();

  const auto sounds = TakeSounds();
  ASSERT_FALSE(sounds.empty());
  for (const auto& unit : sounds) EXPECT_GE(unit->pts, 5'000'000);
  EXPECT_EQ(TakeFrames().front()->pts, 5'000'000);
}

// The keyframe with its PPS changed in the last byte.
test::Bytes WithOtherPps(const test::Bytes& keyframe) {
  test::Bytes changed;
  for (const media::ByteSpan nal : media::SplitAnnexB(keyframe)) {
    test::Bytes copy(nal.begin(), nal.end());
    if (media::NalType(copy[0]) == media::kNalTypePps) copy.back() ^= 0x40;
    media::AppendAnnexBNal(changed, copy);
  }
  return changed;
}

test::Bytes ParameterSetsOf(const test::Bytes& unit) {
  test::Bytes sets;
  for (const media::ByteSpan nal : media::SplitAnnexB(unit)) {
    const auto type = media::NalType(nal[0]);
    if (type == media::kNalTypeSps || type == media::kNalTypePps) media::AppendAnnexBNal(sets, nal);
  }
  return sets;
}

TEST_F(PeerReceiverTest, ParameterSetsAreReportedOncePerChange) {
  std::vector<test::Bytes> reported;
  receiver_.on_parameter_sets = [&](std::span<const std::uint8_t> sets) {
    reported.emplace_back(sets.begin(), sets.end());
  };
  const auto& pictures = Pictures();
  // The next picture after the first that repeats the parameter sets.
  std::size_t repeat = 1;
  while (repeat < pictures.size() && !media::FirstNalTypeIs(pictures[repeat], media::kNalTypeSps)) ++repeat;
  ASSERT_LT(repeat + 1, pictures.size());
  const test::Bytes changed = WithOtherPps(pictures[repeat]);

  const test::Bytes* sent[] = {&pictures[0], &pictures[1], &pictures[repeat], &pictures[repeat + 1], &changed};
  std::uint32_t ts = 0;
  for (const test::Bytes* unit : sent) SendVideo(*unit, ts += 3000);
  const auto frames = TakeFrames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[2]->keyframe);
  EXPECT_TRUE(frames[4]->keyframe);

  ASSERT_EQ(reported.size(), 2u);
  EXPECT_TRUE(reported[0] == ParameterSetsOf(pictures[0]));
  EXPECT_TRUE(reported[0] == ParameterSetsOf(pictures[repeat]));
  EXPECT_TRUE(reported[1] == ParameterSetsOf(changed));
  EXPECT_FALSE(reported[1] == reported[0]);
  EXPECT_TRUE(receiver_.ParameterSets() == reported[1]);
}

}  // namespace
}  // namespace lomund::session
