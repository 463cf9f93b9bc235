// The peer sender on real buses, sending into a recording link.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "lomund/rtcp_sender_report.h"
#include "lomund/session/peer_sender.h"
#include "lomund/session/share_delivery.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/wait.h"
#include "lomund/transport/rtp_ids.h"
#include "recording_peer_link.h"
#include "rtp_timestamps.h"

namespace lomund::session {
namespace {

using test::RecordingPeerLink;
using test::Track;
using lomund::test::LogCapture;
using lomund::test::WaitUntil;

constexpr std::int64_t kBase = 123'456'789;

// A small access unit: one IDR or non-IDR slice NAL unit.
std::shared_ptr<const encode::EncodedFrame> VideoUnit(std::int64_t pts, bool keyframe) {
  auto frame = std::make_shared<encode::EncodedFrame>();
  frame->data = {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), 0x88, 0x84, 0x21};
  frame->pts = pts;
  frame->keyframe = keyframe;
  return frame;
}

std::shared_ptr<const encode::EncodedAudioFrame> AudioUnit(std::int64_t pts) {
  auto unit = std::make_shared<encode::EncodedAudioFrame>();
  unit->data = {0x21, 0x10, 0x04, 0x60};
  unit->pts = pts;
  return unit;
}

std::vector<std::uint32_t> Timestamps(const std::vector<test::SentPacket>& packets) {
  std::vector<std::uint32_t> timestamps;
  for (const test::SentPacket& packet : packets) timestamps.push_back(packet.timestamp());
  return timestamps;
}

// The ids of this process's threads.
std::set<pid_t> Threads() {
  std::set<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  }
  return threads;
}

// How often a thread of this process has gone to sleep so far.
std::uint64_t Sleeps(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(line.find(':') + 1));
  }
  return 0;
}

class PeerSenderTest : public ::testing::Test {
 protected:
  // Starts the sender and waits until its thread has subscribed.
  void StartSender(PeerSender& sender, bool with_audio) {
    sender.Start();
    ASSERT_TRUE(WaitUntil([&] {
      return frames_.SubscriberCount() == 1 && audio_.SubscriberCount() == (with_audio ? 1u : 0u);
    }));
  }
  // Starts the sender as StartSender does and returns the id of the thread
  // it started.
  pid_t StartSenderThread(PeerSender& sender) {
    // A thread started and ended first, so that one a sanitizer's runtime
    // starts with the first thread is already there.
    std::thread([] {}).join();
    const std::set<pid_t> before = Threads();
    StartSender(sender, true);
    std::vector<pid_t> started;
    std::ranges::set_difference(Threads(), before, std::back_inserter(started));
    EXPECT_EQ(started.size(), 1u);
    return started.empty() ? 0 : started[0];
  }
  // Publishes one frame and waits until the sender has taken it.
  void PublishAndWait(PeerSender& sender, std::shared_ptr<const encode::EncodedFrame> frame) {
    const std::uint64_t taken = sender.frames();
    frames_.Publish(std::move(frame));
    ASSERT_TRUE(WaitUntil([&] { return sender.frames() == taken + 1; }));
  }

  daemon::FrameBus frames_;
  daemon::AudioBus audio_;
  RecordingPeerLink link_;
};

TEST(RtpTimestamps, RoundHalfAwayFromZeroAndWrap) {
  struct Case {
    std::int64_t delta;
    std::uint32_t video;
    std::uint32_t audio;  // at 48000 Hz
  };
  const Case cases[] = {
      {0, 0, 0},
      {10'000'000, 90000, 48000},
      {55, 0, 0},
      {56, 1, 0},
      {-55, 0, 0},
      {-56, 0xFFFFFFFF, 0},
      {937, 8, 4},  // 4.4976 samples
      {938, 8, 5},  // 4.5024 samples
      {-938, 0xFFFFFFF8, 0xFFFFFFFB},
      {894'784'853'333, 3'758'096'384, 0},  // 2^32 samples: wrapped to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    EXPECT_EQ(VideoRtpTimestamp(c.delta), c.video);
    EXPECT_EQ(AudioRtpTimestamp(48000, c.delta), c.audio);
  }
  EXPECT_EQ(AudioRtpTimestamp(44100, 10'000'000), 44100u);
}

TEST_F(PeerSenderTest, CountsBothTracksFromTheFirstVideoUnit) {
  PeerSender sender(&link_, &frames_, &audio_, 48000);
  StartSender(sender, true);
  // Waiting in the audio queue until the base is known; the one before it is skipped.
  audio_.Publish(AudioUnit(kBase - 1));
  audio_.Publish(AudioUnit(kBase));
  PublishAndWait(sender, VideoUnit(kBase, true));
  audio_.Publish(AudioUnit(kBase + 10'000'000));
  PublishAndWait(sender, VideoUnit(kBase + 55, false));
  PublishAndWait(sender, VideoUnit(kBase + 56, false));
  PublishAndWait(sender, VideoUnit(kBase + 10'000'000, false));
  ASSERT_TRUE(WaitUntil([&] { return link_.Count(Track::Audio) == 2; }));
  LogCapture log(LogLevel::Info);
  sender.Stop();

  const auto video = link_.Sent(Track::Video);
  const auto audio = link_.Sent(Track::Audio);
  EXPECT_EQ(Timestamps(video), (std::vector<std::uint32_t>{0, 0, 1, 90000}));
  EXPECT_EQ(Timestamps(audio), (std::vector<std::uint32_t>{0, 48000}));
  for (const auto& packet : video) {
    EXPECT_EQ(packet.ssrc(), transport::kVideoSsrc);
    EXPECT_EQ(packet.payload_type(), transport::kVideoPayloadType);
  }
  for (const auto& packet : audio) {
    EXPECT_EQ(packet.ssrc(), transport::kAudioSsrc);
    EXPECT_EQ(packet.payload_type(), transport::kAudioPayloadType);
  }
  std::uint64_t bytes = 0;
  for (const auto& packet : link_.Sent()) bytes += packet.bytes.size();
  EXPECT_EQ(sender.bytes(), bytes);
  EXPECT_EQ(sender.frames(), 4u);
  EXPECT_EQ(log.Count("frames=4 au=2 bytes=0.0MiB"), 1) << log.text();
  EXPECT_EQ(frames_.SubscriberCount(), 0u);
  EXPECT_EQ(audio_.SubscriberCount(), 0u);
}

// A unit's packets reach the link together, in one call per unit.
TEST_F(PeerSenderTest, HandsEachUnitsPacketsToTheLinkInOneCall) {
  PeerSender sender(&link_, &frames_, nullptr, 48000);
  StartSender(sender, false);
  // Parameter sets and a slice of three fragments, then a one-packet unit.
  auto keyframe = std::make_shared<encode::EncodedFrame>();
  keyframe->data = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65};
  keyframe->data.resize(keyframe->data.size() + 3000, 0x88);
  keyframe->pts = kBase;
  keyframe->keyframe = true;
  PublishAndWait(sender, keyframe);
  PublishAndWait(sender, VideoUnit(kBase + 333'333, false));
  sender.Stop();
  EXPECT_EQ(link_.Calls(Track::Video), (std::vector<std::size_t>{5, 1}));
  EXPECT_EQ(link_.Count(Track::Video), 6u);
}

// Sound that queued while the sender was busy (here: waiting for the first
// picture) reaches the link in one call, not one call per unit.
TEST_F(PeerSenderTest, HandsQueuedSoundToTheLinkInOneCall) {
  PeerSender sender(&link_, &frames_, &audio_, 48000);
  StartSender(sender, true);
  for (std::int64_t unit = 0; unit < 3; ++unit) audio_.Publish(AudioUnit(kBase + unit * 213'333));
  PublishAndWait(sender, VideoUnit(kBase, true));
  ASSERT_TRUE(WaitUntil([&] { return link_.Count(Track::Audio) == 3; }));
  sender.Stop();
  EXPECT_EQ(link_.Calls(Track::Audio), (std::vector<std::size_t>{3}));
}

std::vector<lomund::SenderReport> ReportsOf(const RecordingPeerLink& link, std::uint32_t ssrc) {
  std::vector<lomund::SenderReport> found;
  for (const auto& compound : link.Rtcp()) {
    for (const lomund::SenderReport& report : lomund::ReadSenderReports(compound)) {
      if (report.ssrc == ssrc) found.push_back(report);
    }
  }
  return found;
}

std::uint32_t PayloadOctets(const std::vector<test::SentPacket>& packets) {
  std::uint32_t octets = 0;
  for (const auto& packet : packets) octets += static_cast<std::uint32_t>(packet.bytes.size() - 12);
  return octets;
}

// About once a second each track that sent something reports what it sent
// and the RTP time of the report's instant, both tracks from one clock.
TEST_F(PeerSenderTest, ReportsEachTrackOnOneClock) {
  PeerSender sender(&link_, &frames_, &audio_, 48000);
  StartSender(sender, true);
  audio_.Publish(AudioUnit(kBase));
  PublishAndWait(sender, VideoUnit(kBase, true));
  PublishAndWait(sender, VideoUnit(kBase + 333'333, false));
  ASSERT_TRUE(WaitUntil([&] { return link_.Count(Track::Audio) == 1; }));
  // A round after everything went out counts all of it.
  const std::size_t rounds = ReportsOf(link_, transport::kVideoSsrc).size();
  ASSERT_TRUE(WaitUntil([&] { return ReportsOf(link_, transport::kVideoSsrc).size() >= rounds + 2; }));
  sender.Stop();

  const auto video = ReportsOf(link_, transport::kVideoSsrc);
  const auto audio = ReportsOf(link_, transport::kAudioSsrc);
  ASSERT_GE(audio.size(), 2u);
  EXPECT_EQ(video.back().packets, link_.Count(Track::Video));
  EXPECT_EQ(video.back().octets, PayloadOctets(link_.Sent(Track::Video)));
  EXPECT_EQ(audio.back().packets, 1u);
  EXPECT_EQ(audio.back().octets, PayloadOctets(link_.Sent(Track::Audio)));

  // Both tracks name the same instant; RTP time runs with the wall clock.
  EXPECT_EQ(video.back().ntp, audio.back().ntp);
  EXPECT_NEAR(video.back().rtp_timestamp / 90000.0, audio.back().rtp_timestamp / 48000.0, 1e-4);
  const double wall_seconds =
      static_cast<double>(lomund::FromNtpTime(video.back().ntp) - lomund::FromNtpTime(video.front().ntp)) / 1e7;
  EXPECT_GT(wall_seconds, 0.9);
  EXPECT_NEAR((video.back().rtp_timestamp - video.front().rtp_timestamp) / 90000.0, wall_seconds, 1e-3);
  const auto now = std::chrono::time_point_cast<SystemTicks>(std::chrono::system_clock::now());
  EXPECT_NEAR(static_cast<double>(lomund::FromNtpTime(video.back().ntp)) / 1e7,
              static_cast<double>(now.time_since_epoch().count()) / 1e7, 60.0);
}

// The sender sleeps until either bus has something for it: while nothing
// comes it stays asleep, and an audio unit goes out without waiting for the
// next video frame.
TEST_F(PeerSenderTest, SleepsUntilEitherBusHasSomething) {
  PeerSender sender(&link_, &frames_, &audio_, 48000);
  const pid_t thread = StartSenderThread(sender);
  ASSERT_NE(thread, 0);
  PublishAndWait(sender, VideoUnit(kBase, true));
  // The first reports go out with the first frame; the next are a second away.
  ASSERT_TRUE(WaitUntil([&] { return !link_.Rtcp().empty(); }));

  const std::uint64_t sleeps = Sleeps(thread);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(Sleeps(thread) - sleeps, 3u);

  audio_.Publish(AudioUnit(kBase + 10'000'000));
  ASSERT_TRUE(WaitUntil([&] { return link_.Count(Track::Audio) == 1; }));
  EXPECT_EQ(link_.Sent(Track::Audio)[0].timestamp(), 48000u);
  EXPECT_EQ(sender.frames(), 1u);
  sender.Stop();
}

// Sound that falls due shortly before a picture goes out with it, in the
// sender's one wake for the picture.
TEST_F(PeerSenderTest, SoundGoesOutWithAPictureSoonAfterIt) {
  PeerSender sender(&link_, &frames_, &audio_, 48000);
  const pid_t thread = StartSenderThread(sender);
  ASSERT_NE(thread, 0);
  PublishAndWait(sender, VideoUnit(kBase, true));
  ASSERT_TRUE(WaitUntil([&] { return !link_.Rtcp().empty(); }));

  // Only rounds in which the picture followed within a few milliseconds
  // count: on a busy machine the test's own thread may come back late.
  constexpr int kRounds = 10;
  int counted = 0;
  std::uint64_t wakes = 0;
  for (int round = 1; round <= kRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t sleeps = Sleeps(thread);
    const auto sound_at = std::chrono::steady_clock::now();
    audio_.Publish(AudioUnit(kBase + round * 333'333));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    frames_.Publish(VideoUnit(kBase + round * 333'333, false));
    const bool soon = std::chrono::steady_clock::now() - sound_at < std::chrono::milliseconds(6);
    ASSERT_TRUE(WaitUntil([&] { return sender.frames() == static_cast<std::uint64_t>(round) + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return link_.Count(Track::Audio) == static_cast<std::size_t>(round); }));
    // Back asleep after the sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!soon) continue;
    ++counted;
    wakes += Sleeps(thread) - sleeps;
  }
  sender.Stop();
  if (counted < 3) GTEST_SKIP() << "the machine was too busy: " << counted << " rounds counted";
  // One wake per round; a report falling due adds one now and then.
  EXPECT_LE(wakes, static_cast<std::uint64_t>(counted) + 2) << counted << " rounds counted";
}

// Sound with no picture after it does not wait for the next wake the sender
// has a reason for (the reports, a second apart) but goes out on its own.
TEST_F(PeerSenderTest, SoundWithoutPictureGoesOutWithinItsWait) {
  PeerSender sender(&link_, &frames_, &audio_, 48000);
  StartSender(sender, true);
  PublishAndWait(sender, VideoUnit(kBase, true));
  ASSERT_TRUE(WaitUntil([&] { return !link_.Rtcp().empty(); }));
  for (int round = 1; round <= 3; ++round) {
    const std::size_t reports = link_.Rtcp().size();
    // Right after a round of reports: the next is about a second away.
    ASSERT_TRUE(WaitUntil([&] { return link_.Rtcp().size() > reports; }));
    const auto sound_at = std::chrono::steady_clock::now();
    audio_.Publish(AudioUnit(kBase + round * 10'000'000));
    ASSERT_TRUE(WaitUntil([&] { return link_.Count(Track::Audio) == static_cast<std::size_t>(round); }));
    EXPECT_LT(std::chrono::steady_clock::now() - sound_at, std::chrono::milliseconds(500));
  }
  sender.Stop();
}

TEST_F(PeerSenderTest, SendsNothingBeforeTheFirstKeyframe) {
  PeerSender sender(&link_, &frames_, &audio_, 48000);
  StartSender(sender, true);
  LogCapture log(LogLevel::Info);
  audio_.Publish(AudioUnit(kBase + 1));
  frames_.Publish(VideoUnit(kBase - 100, false));
  PublishAndWait(sender, VideoUnit(kBase, true));
  ASSERT_TRUE(WaitUntil([&] { return link_.Count(Track::Audio) == 1; }));
  sender.Stop();

  const auto sent = link_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].track, Track::Video);
  EXPECT_TRUE(sent[0].marker());
  EXPECT_EQ(sent[1].track, Track::Audio);
  EXPECT_EQ(sender.frames(), 1u);
  EXPECT_EQ(log.Count("first frame packets=1"), 1) << log.text();
  EXPECT_EQ(log.Count("frames=1 au=1 "), 1) << log.text();
}

// Refused frames are warned of through a rate limit of the viewer's own: a
// first viewer's closed track does not hide a second's.
TEST_F(PeerSenderTest, WarnsOfRefusedFramesThroughARateLimitOfItsOwn) {
  link_.accept = false;
  LogCapture log(LogLevel::Info);
  {
    PeerSender sender(&link_, &frames_, nullptr, 48000);
    StartSender(sender, false);
    for (int i = 0; i < 100; ++i) PublishAndWait(sender, VideoUnit(kBase + i * 333'333, true));
    sender.Stop();
  }
  PeerSender second(&link_, &frames_, nullptr, 48000);
  StartSender(second, false);
  PublishAndWait(second, VideoUnit(kBase + 100 * 333'333, true));
  second.Stop();

  EXPECT_EQ(log.Count("video track closed"), static_cast<int>(LogRateLimit::kDefaultBurst) + 1) << log.text();
  EXPECT_EQ(log.Count("refused=1\n"), 2);
  EXPECT_EQ(log.Count("refused=5\n"), 1);
  EXPECT_EQ(log.Count("first frame packets"), 0);
  EXPECT_EQ(log.Count("frames=100 au=0 bytes=0.0MiB"), 1) << log.text();
  EXPECT_EQ(second.bytes(), 0u);
}

TEST_F(PeerSenderTest, WithoutSoundSendsVideoOnly) {
  PeerSender sender(&link_, &frames_, nullptr, 48000);
  StartSender(sender, false);
  audio_.Publish(AudioUnit(kBase));
  auto large = std::make_shared<encode::EncodedFrame>(*VideoUnit(kBase, true));
  large->data.resize(5000, 0x42);
  PublishAndWait(sender, large);
  LogCapture log(LogLevel::Info);
  sender.Stop();

  EXPECT_EQ(link_.Count(Track::Audio), 0u);
  EXPECT_EQ(link_.Count(Track::Video), 5u);  // FU-A fragments of at most 1200 bytes
  for (const auto& packet : link_.Sent()) EXPECT_LE(packet.bytes.size(), 1200u);
  EXPECT_EQ(log.Count("frames=1 au=0 "), 1) << log.text();
}

// The viewers of one share take their turns on one thread: a unit wakes the
// share's sending once, however many viewers there are, and each viewer gets
// it behind its own headers; one whose track is closed costs the others none.
TEST_F(PeerSenderTest, ViewersOfAShareWakeOnceForEachUnit) {
  constexpr std::size_t kViewers = 4;
  constexpr int kUnits = 20;
  const auto delivery = std::make_shared<ShareDelivery>();
  std::vector<std::unique_ptr<RecordingPeerLink>> links;
  std::vector<std::unique_ptr<PeerSender>> senders;
  // As in StartSenderThread: a sanitizer's own thread is there before.
  std::thread([] {}).join();
  const std::set<pid_t> before = Threads();
  for (std::size_t n = 0; n < kViewers; ++n) {
    links.push_back(std::make_unique<RecordingPeerLink>());
    senders.push_back(std::make_unique<PeerSender>(links.back().get(), &frames_, &audio_, 48000, delivery));
    senders.back()->Start();
  }
  links[0]->accept = false;
  ASSERT_TRUE(WaitUntil([&] { return frames_.SubscriberCount() == kViewers; }));
  std::vector<pid_t> started;
  std::ranges::set_difference(Threads(), before, std::back_inserter(started));
  const auto all_took = [&](std::uint64_t count) {
    return std::ranges::all_of(senders, [&](const auto& sender) { return sender->frames() == count; });
  };
  const auto sleeps = [&] {
    std::uint64_t total = 0;
    for (const pid_t thread : started) total += Sleeps(thread);
    return total;
  };
  frames_.Publish(VideoUnit(kBase, true));
  ASSERT_TRUE(WaitUntil([&] { return all_took(1); }));
  ASSERT_TRUE(WaitUntil([&] {
    return std::ranges::none_of(links | std::views::drop(1), [](const auto& link) { return link->Rtcp().empty(); });
  }));

  const std::uint64_t sleeps_before = sleeps();
  for (int unit = 1; unit <= kUnits; ++unit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frames_.Publish(VideoUnit(kBase + unit * 333'333, false));
    ASSERT_TRUE(WaitUntil([&] { return all_took(static_cast<std::uint64_t>(unit) + 1); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::uint64_t wakes = sleeps() - sleeps_before;
  for (auto& sender : senders) sender->Stop();

  EXPECT_EQ(started.size(), 1u);
  // A wake per unit, and more when the thread looks between the bus's
  // pushes to two viewers (which a busy machine makes common) or for a
  // report; a thread per viewer wakes for every viewer of every unit.
  EXPECT_LT(wakes, static_cast<std::uint64_t>(kUnits) * kViewers) << wakes << " wakes for " << kUnits << " units";
  EXPECT_EQ(links[0]->Count(Track::Video), 0u);
  for (const auto& link : links | std::views::drop(1)) {
    EXPECT_EQ(link->Count(Track::Video), static_cast<std::size_t>(kUnits) + 1);
    EXPECT_EQ(link->Sent(Track::Video).back().timestamp(), VideoRtpTimestamp(kUnits * 333'333));
  }
}

TEST_F(PeerSenderTest, StartAndStopAreIdempotent) {
  {
    LogCapture log(LogLevel::Info);
    PeerSender idle(&link_, &frames_, &audio_, 48000);
    idle.Stop();
    idle.Stop();
    EXPECT_EQ(log.Count("frames="), 0);
  }

  LogCapture log(LogLevel::Info);
  PeerSender sender(&link_, &frames_, &audio_, 48000);
  StartSender(sender, true);
  sender.Start();  // a second "connected": no second thread
  EXPECT_EQ(frames_.SubscriberCount(), 1u);
  sender.Stop();
  sender.Stop();
  EXPECT_EQ(log.Count("frames=0 au=0 bytes=0.0MiB"), 1) << log.text();
}

}  // namespace
}  // namespace lomund::session
