// The sharing service with real windows under Xvfb, the test run's PulseAudio,
// the real RTSP server on 127.0.0.1 and real players (ffprobe, ffmpeg,
// GStreamer); the signal part against the test signal server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lomund/clock.h"
#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/h264_rtp_depacketizer.h"
#include "lomund/session/sharing.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/chromium.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/player_process.h"
#include "lomund/test/raw_rtsp_client.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/wait.h"
#include "remote_viewer.h"
#include "window_target.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using lomund::test::HelperProcess;
using lomund::test::LogCapture;
using lomund::test::RunPlayer;
using lomund::test::WaitUntil;

constexpr std::int64_t kFrame100ns = 10'000'000 / 30;

// The RGB colour at the middle of the first decoded picture.
std::array<int, 3> MiddleColour(const std::string& url) {
  const auto grabbed = RunPlayer({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                  "-i", url, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                 40s);
  EXPECT_EQ(grabbed.exit_code, 0) << grabbed.err << " " << grabbed.out.size();
  if (grabbed.out.size() != 1280u * 720u * 3u) return {-1, -1, -1};
  const std::size_t at = (360u * 1280u + 640u) * 3u;
  return {static_cast<std::uint8_t>(grabbed.out[at]), static_cast<std::uint8_t>(grabbed.out[at + 1]),
          static_cast<std::uint8_t>(grabbed.out[at + 2])};
}

// Players may take the picture's colour matrix differently; a saturated
// colour can move by some twenty levels, still far from the other window's.
void ExpectColour(const std::array<int, 3>& seen, const std::array<int, 3>& wanted) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(seen[c], wanted[c], 30) << "channel " << c;
}

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.Start(0); }
  void TearDown() override { server_.Stop(); }

  std::string Url(const std::string& token) const {
    return "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/s/" + token;
  }
  std::string Probe(const std::string& token) {
    const auto streams = RunPlayer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of",
                                    "compact", Url(token)},
                                   40s);
    EXPECT_EQ(streams.exit_code, 0) << streams.err;
    return streams.out;
  }

  // A share of the blue window without sound, and the stream it serves.
  struct SilentShare {
    std::unique_ptr<Sharing> sharing;
    std::shared_ptr<daemon::MediaStream> stream;
  };
  SilentShare StartSilentShare(std::shared_ptr<IClock> clock = nullptr) {
    SharingConfig config;
    config.audioEnabled = false;
    auto sharing = std::make_unique<Sharing>(&registry_, config, std::move(clock));
    sharing->Start(WindowTarget(blue_, "Blue"));
    std::shared_ptr<daemon::MediaStream> stream = registry_.Find(sharing->Token());
    return {std::move(sharing), std::move(stream)};
  }

  daemon::StreamRegistry registry_;
  daemon::RtspServer server_{[this](const std::string& path) { return registry_.Find(daemon::StreamKeyFromUrl(path)); }};
  HelperProcess blue_ = HelperProcess::Helper({"--color", "2080c0", "--size", "640x360", "--title", "Blue"});
};

TEST_F(SharingTest, AShareIsServedAsH264AndAacAndPlaysInEveryPlayer) {
  SharingConfig config;
  Sharing sharing(&registry_, config);
  LogCapture log(LogLevel::Info);
  sharing.Start(WindowTarget(blue_, "Blue", true));
  ASSERT_TRUE(sharing.IsActive());
  const std::string token = sharing.Token();
  EXPECT_EQ(token.size(), 12u);
  EXPECT_EQ(sharing.Link(), "https://lomund.app/s/" + token);
  EXPECT_EQ(sharing.TargetLabel(), "Blue");
  EXPECT_TRUE(sharing.HasAudio());
  EXPECT_TRUE(sharing.IsCaptureAlive());
  EXPECT_EQ(sharing.ViewerCount(), 0u);
  EXPECT_TRUE(sharing.Viewers().empty());

  const std::shared_ptr<daemon::MediaStream> stream = registry_.Find(token);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->label(), "sharing Blue");
  EXPECT_EQ(stream->prime_frames(), 15u);
  ASSERT_TRUE(stream->GetAudioConfig().has_value());
  EXPECT_EQ(stream->GetAudioConfig()->kbps, 128u);

  const std::string streams = Probe(token);
  for (const char* expected : {"codec_name=h264", "width=1280", "height=720", "r_frame_rate=30/1", "codec_name=aac",
                               "sample_rate=48000", "channels=2"}) {
    EXPECT_NE(streams.find(expected), std::string::npos) << expected << "\n" << streams;
  }
  ExpectColour(MiddleColour(Url(token)), {0x20, 0x80, 0xc0});

  const auto gstreamer =
      RunPlayer({"gst-launch-1.0", "-q", "rtspsrc", "location=" + Url(token), "protocols=tcp", "name=src", "src.", "!",
                 "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "identity", "eos-after=30", "!", "fakesink",
                 "src.", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!", "identity", "eos-after=40", "!",
                 "fakesink"},
                40s);
  EXPECT_EQ(gstreamer.exit_code, 0) << gstreamer.out << gstreamer.err;

  sharing.Stop();
  EXPECT_FALSE(sharing.IsActive());
  EXPECT_EQ(sharing.Token(), "");
  EXPECT_EQ(sharing.Link(), "");
  EXPECT_EQ(registry_.Find(token), nullptr);
  // An RTSP session may keep the stream after the share: a late keyframe
  // request must find the encoder gone, not freed.
  stream->RequestKeyframe();
  EXPECT_EQ(log.Count("target=Blue token=" + token), 1) << log.text();
  EXPECT_EQ(log.Count("target=Blue stopped"), 1) << log.text();
}

TEST_F(SharingTest, WithoutSoundThereIsNoAudioStream) {
  const auto [sharing, stream] = StartSilentShare();
  EXPECT_FALSE(sharing->HasAudio());
  const std::string streams = Probe(sharing->Token());
  EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
  EXPECT_EQ(streams.find("codec_type=audio"), std::string::npos) << streams;
}

struct FloodResult {
  int frames = 0;
  int keyframes = 0;
};

// Asks for a keyframe every millisecond, polling the share every 500 ms as
// the program does, until 90 pictures have come (or a minute has passed).
FloodResult FloodWithKeyframeRequests(Sharing& sharing, daemon::MediaStream& stream,
                                      daemon::FrameBus::Subscription& video) {
  FloodResult result;
  const auto start = std::chrono::steady_clock::now();
  auto next_poll = start;
  while (result.frames < 90 && std::chrono::steady_clock::now() - start < 60s) {
    stream.RequestKeyframe();
    if (std::chrono::steady_clock::now() >= next_poll) {
      sharing.Poll();
      next_poll += 500ms;
    }
    while (const auto frame = video.PopFor(0)) {
      ++result.frames;
      result.keyframes += frame->keyframe ? 1 : 0;
    }
    std::this_thread::sleep_for(1ms);
  }
  return result;
}

// Players and viewers ask for keyframes as often as they like, here 1,000
// times a second: the share forces at most two a second, whoever asks.
TEST_F(SharingTest, AKeyframeFloodForcesAtMostTwoASecond) {
  const auto [sharing, stream] = StartSilentShare();
  ASSERT_NE(stream, nullptr);
  const auto video = stream->frames.Subscribe(100'000, 0);

  const auto start = std::chrono::steady_clock::now();
  const auto [frames, keyframes] = FloodWithKeyframeRequests(*sharing, *stream, *video);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sharing->Stop();
  ASSERT_EQ(frames, 90) << seconds << " s";
  // Two forced a second, one every 2 s of the encoder's own, and the first.
  EXPECT_LE(keyframes, static_cast<int>(3 * seconds) + 2) << frames << " frames in " << seconds << " s";
  EXPECT_GE(keyframes, 2);
}

// The keyframe interval runs on the share's clock: while a clock the test
// moves stands still, a flood of requests forces the first keyframe and no
// more; once it has moved on by the interval, the next poll serves the kept
// request.
TEST_F(SharingTest, KeyframeRequestsAreSpacedOnTheSharesClock) {
  auto clock = std::make_shared<ManualClock>(SteadyClock::now());
  const auto [sharing, stream] = StartSilentShare(clock);
  ASSERT_NE(stream, nullptr);
  const auto video = stream->frames.Subscribe(100'000, 0);
  const auto [frames, keyframes] = FloodWithKeyframeRequests(*sharing, *stream, *video);
  ASSERT_EQ(frames, 90);
  // The first forced one and the encoder's own every 2 s (60 frames).
  EXPECT_LE(keyframes, 3);

  clock->Advance(500ms);
  sharing->Poll();
  int after = 0;
  bool keyframe = false;
  while (after < 20 && !keyframe) {
    const auto frame = video->PopFor(10'000);
    ASSERT_NE(frame, nullptr);
    ++after;
    keyframe = frame->keyframe;
  }
  EXPECT_TRUE(keyframe) << "no keyframe in the " << after << " frames after the interval";
  sharing->Stop();
}

// Records each unit's (arrival - pts) and the video frame numbers.
class TimelineRecorder {
 public:
  explicit TimelineRecorder(daemon::MediaStream& stream)
      : frames_(stream.frames.Subscribe(2000, 0)), audio_(stream.audio.Subscribe(4000, -1)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TimelineRecorder() { Stop(); }
  void Stop() {
    if (!running_.exchange(false)) return;
    thread_.join();
  }
  struct Sample {
    std::int64_t arrival;
    std::int64_t pts;
  };
  std::vector<Sample> Video() {
    std::lock_guard lock(mutex_);
    return video_;
  }
  std::vector<Sample> Audio() {
    std::lock_guard lock(mutex_);
    return sound_;
  }

 private:
  void Run() {
    while (running_.load()) {
      if (auto frame = frames_->PopFor(5)) {
        std::lock_guard lock(mutex_);
        video_.push_back({SteadyNow100ns(), frame->pts});
      }
      while (auto unit = audio_->TryPop()) {
        std::lock_guard lock(mutex_);
        sound_.push_back({SteadyNow100ns(), unit->pts});
      }
    }
  }
  std::shared_ptr<daemon::FrameBus::Subscription> frames_;
  std::shared_ptr<daemon::AudioBus::Subscription> audio_;
  std::mutex mutex_;
  std::vector<Sample> video_;
  std::vector<Sample> sound_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

std::int64_t FrameNumber(std::int64_t pts) { return (pts * 30 + 5'000'000) / 10'000'000; }

// The median of (arrival - pts), in 100 ns, of the samples with pts in [from, to).
double MedianLag(const std::vector<TimelineRecorder::Sample>& samples, std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> lags;
  for (const auto& sample : samples) {
    if (sample.pts >= from && sample.pts < to) lags.push_back(sample.arrival - sample.pts);
  }
  if (lags.empty()) return 0;
  std::nth_element(lags.begin(), lags.begin() + lags.size() / 2, lags.end());
  return static_cast<double>(lags[lags.size() / 2]);
}

TEST_F(SharingTest, RetargetKeepsTheTimelineAndTheSoundInStep) {
  HelperProcess green = HelperProcess::Helper({"--color", "30c040", "--size", "640x360", "--title", "Green"});
  Sharing sharing(&registry_, SharingConfig{});
  sharing.Start(WindowTarget(blue_, "Blue", true));
  const std::string token = sharing.Token();
  const std::string link = sharing.Link();
  const std::shared_ptr<daemon::MediaStream> stream = registry_.Find(token);
  TimelineRecorder recorder(*stream);
  // The monitor of an idle sink starts delivering a while after connecting.
  // Ten seconds in, a sound timeline that restarted at the switch would be
  // off by that much.
  ASSERT_TRUE(WaitUntil([&] {
    const auto video = recorder.Video();
    return recorder.Audio().size() > 100 && !video.empty() && video.back().pts >= 100'000'000;
  }, 60s));
  const std::int64_t switch_pts = recorder.Video().back().pts;

  LogCapture log(LogLevel::Info);
  sharing.Retarget(WindowTarget(green, "Green", true));
  EXPECT_EQ(sharing.Token(), token);
  EXPECT_EQ(sharing.Link(), link);
  EXPECT_EQ(sharing.TargetLabel(), "Green");
  EXPECT_EQ(registry_.Find(token), stream);
  const std::int64_t after_switch = recorder.Video().back().pts + kFrame100ns;
  ASSERT_TRUE(WaitUntil([&] {
    const auto audio = recorder.Audio();
    return !audio.empty() && audio.back().pts > after_switch + 30'000'000;
  }, 30s));
  ExpectColour(MiddleColour(Url(token)), {0x30, 0xc0, 0x40});
  recorder.Stop();

  // Video frame numbers run on without a restart or a repeat (an encode
  // loop that a busy machine held up skips the numbers it missed).
  const auto video = recorder.Video();
  for (std::size_t i = 1; i < video.size(); ++i) {
    const std::int64_t frame = FrameNumber(video[i].pts);
    ASSERT_GT(frame, FrameNumber(video[i - 1].pts)) << "at unit " << i;
    ASSERT_EQ(video[i].pts, frame * 10'000'000 / 30) << "at unit " << i;
  }
  EXPECT_EQ(log.Count("retarget=Green resume_frame="), 1) << log.text();

  // Sound and picture keep their offset across the switch: the medians of
  // (arrival - pts) over the 1.5 s before the switch and over the seconds
  // after it, once the new sound has settled. Arrival times wander with the
  // machine's load (by a second at a load of 60), so the bound only catches
  // a sound timeline that restarts or jumps.
  const auto audio = recorder.Audio();
  const std::int64_t end = audio.back().pts;
  const std::int64_t from = switch_pts - 15'000'000;
  const double before = MedianLag(video, from, switch_pts) - MedianLag(audio, from, switch_pts);
  const double after =
      MedianLag(video, after_switch + 10'000'000, end) - MedianLag(audio, after_switch + 10'000'000, end);
  RecordProperty("offset_change_ms", std::to_string(std::abs(after - before) / 1e4));
  EXPECT_LT(std::abs(after - before), 30'000'000.0) << "offset before " << before / 1e4 << " ms, after " << after / 1e4
                                                 << " ms";
}

// The last NAL unit of an access unit: its picture, the same bytes on the bus
// and in what a player rebuilds.
std::vector<std::uint8_t> PictureNal(media::ByteSpan annex_b) {
  const std::vector<media::ByteSpan> nals = media::SplitAnnexB(annex_b);
  if (nals.empty()) return {};
  return {nals.back().begin(), nals.back().end()};
}

// A player joining a running share starts at the keyframe its DESCRIBE asked
// for, not at an earlier one from the history that it would play out behind
// live.
TEST_F(SharingTest, APlayerStartsAtTheKeyframeItsDescribeAskedFor) {
  const auto [sharing, stream] = StartSilentShare();
  ASSERT_NE(stream, nullptr);
  const auto tap = stream->frames.Subscribe(100'000, 0);
  std::vector<daemon::FrameBus::Frame> published;
  // Half a second of pictures: the history holds a keyframe the priming
  // window's length back, where priming alone would start.
  while (published.size() < 20) {
    auto frame = tap->PopFor(10'000);
    ASSERT_NE(frame, nullptr) << published.size() << " frames";
    published.push_back(std::move(frame));
  }
  while (auto frame = tap->PopFor(0)) published.push_back(std::move(frame));
  const std::size_t before_describe = published.size();

  lomund::test::RawRtspClient player(server_.port());
  const std::string url = Url(sharing->Token());
  ASSERT_EQ(player.Request("DESCRIBE", url, 1)->status(), 200);
  ASSERT_EQ(player.Request("SETUP", url + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast\r\n")->status(), 200);
  ASSERT_EQ(player.Request("PLAY", url, 3)->status(), 200);
  media::H264RtpDepacketizer depacketizer;
  media::H264AccessUnit first;
  for (bool whole = false; !whole;) {
    const auto packet = player.ReadFrame(10s);
    ASSERT_TRUE(packet.has_value()) << "no picture reached the player";
    if (packet->channel == 0) whole = depacketizer.Push(packet->payload, first);
  }
  while (auto frame = tap->PopFor(0)) published.push_back(std::move(frame));
  sharing->Stop();

  EXPECT_TRUE(first.keyframe);
  const std::vector<std::uint8_t> picture = PictureNal(first.data);
  const auto match = std::find_if(published.begin(), published.end(),
                                  [&](const auto& frame) { return PictureNal(frame->data) == picture; });
  ASSERT_NE(match, published.end()) << "the player's first picture is not one the share published";
  EXPECT_TRUE((*match)->keyframe);
  EXPECT_GE(static_cast<std::size_t>(match - published.begin()), before_describe)
      << "the player started at a keyframe published before its DESCRIBE, "
      << before_describe - static_cast<std::size_t>(match - published.begin()) << " frames behind";
}

TEST_F(SharingTest, RevokeDropsTheOldLinkAndItsPlayersAndServesTheNewOne) {
  Sharing sharing(&registry_, SharingConfig{});
  sharing.Start(WindowTarget(blue_, "Blue"));
  const std::string old_token = sharing.Token();
  const std::string old_link = sharing.Link();
  const std::shared_ptr<daemon::MediaStream> stream = registry_.Find(old_token);
  ASSERT_TRUE(WaitUntil([&] { return !stream->GetParameterSets().empty(); }, 10s));

  lomund::test::RawRtspClient player(server_.port());
  ASSERT_EQ(player.Request("DESCRIBE", Url(old_token), 1)->status(), 200);
  ASSERT_EQ(player.Request("SETUP", Url(old_token) + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast\r\n")->status(),
            200);
  ASSERT_EQ(player.Request("PLAY", Url(old_token), 3)->status(), 200);
  ASSERT_TRUE(player.ReadFrame(10s).has_value());

  LogCapture log(LogLevel::Info);
  sharing.Revoke();
  const std::string new_token = sharing.Token();
  EXPECT_NE(new_token, old_token);
  EXPECT_NE(sharing.Link(), old_link);
  EXPECT_TRUE(player.WaitClosed(10s)) << "the old link's player ends";

  lomund::test::RawRtspClient late(server_.port());
  EXPECT_EQ(late.Request("DESCRIBE", Url(old_token), 1)->status(), 404);
  const std::string streams = Probe(new_token);
  EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
  EXPECT_EQ(log.Count("token=" + old_token + " revoked -> " + new_token), 1) << log.text();
}

TEST_F(SharingTest, LifetimeAndExtend) {
  SharingConfig endless;
  endless.lifetimeMinutes = 0;
  endless.audioEnabled = false;
  Sharing sharing(&registry_, endless);
  sharing.Start(WindowTarget(blue_, "Blue"));
  EXPECT_EQ(sharing.SecondsLeft().count(), 0);
  {
    LogCapture log(LogLevel::Info);
    sharing.Extend(120min);
    sharing.Poll();
    EXPECT_EQ(sharing.SecondsLeft().count(), 0);
    EXPECT_EQ(log.Count("extended"), 0) << log.text();
  }
  EXPECT_TRUE(sharing.IsActive());
  sharing.Stop();

  // Extending counts from now and never shortens what is left.
  struct Case {
    std::int32_t lifetime_minutes;
    std::int64_t seconds_left_after;
    int logged;
  };
  for (const Case& c : {Case{1, 7200, 1}, Case{360, 360 * 60, 0}}) {
    SCOPED_TRACE(c.lifetime_minutes);
    SharingConfig limited;
    limited.lifetimeMinutes = c.lifetime_minutes;
    limited.audioEnabled = false;
    Sharing timed(&registry_, limited);
    timed.Start(WindowTarget(blue_, "Blue"));
    EXPECT_NEAR(timed.SecondsLeft().count(), c.lifetime_minutes * 60, 5);
    LogCapture log(LogLevel::Info);
    timed.Extend(120min);
    EXPECT_NEAR(timed.SecondsLeft().count(), c.seconds_left_after, 5);
    timed.Poll();
    EXPECT_TRUE(timed.IsActive());
    EXPECT_FALSE(timed.HasExpired());
    EXPECT_EQ(log.Count("extended by 120 minutes"), c.logged) << log.text();
  }
}

// The lifetime runs on a clock the test moves: a second short of the minute
// the share still runs; at the minute the next poll stops it.
TEST_F(SharingTest, AnExpiredShareIsStoppedByPoll) {
  SharingConfig config;
  config.lifetimeMinutes = 1;
  config.audioEnabled = false;
  auto clock = std::make_shared<ManualClock>(SteadyClock::now());
  Sharing sharing(&registry_, config, clock);
  sharing.Start(WindowTarget(blue_, "Blue"));
  const std::string token = sharing.Token();
  LogCapture log(LogLevel::Info);
  clock->Advance(59s);
  sharing.Poll();
  EXPECT_TRUE(sharing.IsActive());
  EXPECT_FALSE(sharing.HasExpired());
  EXPECT_EQ(sharing.SecondsLeft().count(), 1);
  EXPECT_NE(registry_.Find(token), nullptr);
  clock->Advance(1s);
  sharing.Poll();
  EXPECT_FALSE(sharing.IsActive());
  EXPECT_TRUE(sharing.HasExpired());
  EXPECT_EQ(registry_.Find(token), nullptr);
  const std::string text = log.Stop();
  const std::size_t expired = text.find("lifetime expired, stopped");
  ASSERT_NE(expired, std::string::npos) << text;
  EXPECT_NE(text.find("target=Blue stopped", expired), std::string::npos) << text;
  sharing.Start(WindowTarget(blue_, "Blue"));
  EXPECT_FALSE(sharing.HasExpired());
}

TEST_F(SharingTest, AdmissionCallsWhileIdleDoNothing) {
  Sharing sharing(&registry_, SharingConfig{});
  sharing.Admit("p1");
  sharing.Deny("p1");
  sharing.Disconnect("p1");
  sharing.Poll();
  sharing.Revoke();
  sharing.Retarget(WindowTarget(blue_, "Blue"));
  EXPECT_FALSE(sharing.IsActive());
  EXPECT_EQ(sharing.TargetLabel(), "");
  EXPECT_EQ(sharing.SecondsLeft().count(), 0);
  EXPECT_EQ(sharing.TotalKbps(), 0u);
}

// The "host" message's media object, as the signal server recorded it.
nlohmann::json HostMedia(const signal_server::Server& server) {
  for (const auto& connection : server.Connections()) {
    for (const auto& frame : connection.frames) {
      if (frame.json && frame.json->value("type", "") == "host") return frame.json->value("media", nlohmann::json());
    }
  }
  return nullptr;
}

// Waits until `server` routes `token` to an open host connection: a viewer
// that arrives earlier is refused.
bool WaitForHost(signal_server::Server& server, const std::string& token) {
  return server.WaitFor(
      [&](const std::vector<signal_server::ConnectionRecord>& connections) {
        for (const auto& connection : connections) {
          if (connection.role == signal_server::Role::host && connection.token == token && connection.open) {
            return true;
          }
        }
        return false;
      },
      10s);
}

class SharingSignalTest : public SharingTest {
 protected:
  void SetUp() override {
    LOMUND_REQUIRE_TEST_NAMESPACE();
    SharingTest::SetUp();
  }
  SharingConfig Config() const {
    SharingConfig config;
    config.signalUrl = signal_.SignalUrl();
    return config;
  }
  signal_server::Server signal_{[] {
    signal_server::ServerOptions options;
    options.grace = 0ms;
    return options;
  }()};
};

TEST_F(SharingSignalTest, TheHostSendsTheShareMedia) {
  struct Row {
    bool audio;
    nlohmann::json media;
  };
  const Row rows[] = {
      {true, {{"width", 1280}, {"height", 720}, {"fps", 30}, {"videoKbps", 6000}, {"sampleRate", 48000},
              {"channels", 2}, {"audioKbps", 128}, {"audioConfig", "1190"}}},
      {false, {{"width", 1280}, {"height", 720}, {"fps", 30}, {"videoKbps", 6000}, {"sampleRate", 0},
               {"channels", 0}, {"audioKbps", 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.audio);
    signal_server::Server server([] {
      signal_server::ServerOptions options;
      options.grace = 0ms;
      return options;
    }());
    SharingConfig config;
    config.signalUrl = server.SignalUrl();
    config.audioEnabled = row.audio;
    Sharing sharing(&registry_, config);
    sharing.Start(WindowTarget(blue_, "Blue"));
    ASSERT_TRUE(WaitUntil([&] { return !HostMedia(server).is_null(); }, 10s));
    EXPECT_EQ(HostMedia(server), row.media);
  }
}

TEST_F(SharingSignalTest, ARefusedSignalConnectionLeavesTheLocalShareRunning) {
  Sharing sharing(&registry_, Config());
  LogCapture log(LogLevel::Info);
  sharing.Start(WindowTarget(blue_, "Blue"));
  // The host's frame is recorded before the server gives its connection the
  // host role, so wait for the role rather than for the frame.
  ASSERT_TRUE(WaitUntil([&] {
    return signal_.InjectNewest(signal_server::Role::host, R"({"type":"error","reason":"token in use"})");
  }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(sharing.IsActive());
  const std::string streams = Probe(sharing.Token());
  EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
  EXPECT_EQ(log.Count("signal refused: token in use"), 1) << log.text();
}

TEST_F(SharingSignalTest, RevokeDropsTheViewersAndTheNewLinkIsWatched) {
  SharingConfig config = Config();
  config.audioEnabled = false;
  Sharing sharing(&registry_, config);  // admits everyone
  sharing.Start(WindowTarget(blue_, "Blue"));
  const std::string old_token = sharing.Token();
  ASSERT_TRUE(WaitForHost(signal_, old_token));
  test::RemoteViewer first(signal_.SignalUrl(), old_token);
  ASSERT_TRUE(WaitUntil([&] {
    const auto viewers = sharing.Viewers();
    return viewers.size() == 1 && viewers[0].state == transport::PeerState::connected && viewers[0].frames > 0;
  }, 20s));

  LogCapture log(LogLevel::Info);
  sharing.Revoke();
  const std::string new_token = sharing.Token();
  EXPECT_EQ(sharing.ViewerCount(), 0u);
  EXPECT_TRUE(WaitForHost(signal_, new_token));

  test::RemoteViewer second(signal_.SignalUrl(), new_token);
  ASSERT_TRUE(WaitUntil([&] { return second.video_packets.load() > 30; }, 20s));
  EXPECT_EQ(sharing.ViewerCount(), 1u);
  const std::uint64_t first_packets = first.video_packets.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(first.video_packets.load(), first_packets) << "the old link's viewer gets nothing more";
  EXPECT_EQ(log.Count("token=" + old_token + " revoked -> " + new_token), 1) << log.text();
}

// Quality changed while sharing applies to the next share, not to a switch.
TEST_F(SharingTest, QualityChangedWhileSharingWaitsForTheNextShare) {
  struct Quality {
    std::uint32_t width = 640;
    std::uint32_t height = 360;
    std::uint32_t fps = 15;
    std::uint32_t videoKbps = 1000;
    std::uint32_t audioKbps = 96;
    bool mono = true;
  };
  HelperProcess green = HelperProcess::Helper({"--color", "30c040", "--size", "640x360", "--title", "Green"});
  SharingConfig config;
  config.audioEnabled = false;
  Sharing sharing(&registry_, config);
  sharing.Start(WindowTarget(blue_, "Blue"));
  sharing.SetQuality(Quality{});
  sharing.Retarget(WindowTarget(green, "Green"));
  std::string streams = Probe(sharing.Token());
  for (const char* expected : {"width=1280", "height=720", "r_frame_rate=30/1"}) {
    EXPECT_NE(streams.find(expected), std::string::npos) << expected << "\n" << streams;
  }
  sharing.Start(WindowTarget(green, "Green"));
  streams = Probe(sharing.Token());
  for (const char* expected : {"width=640", "height=360", "r_frame_rate=15/1"}) {
    EXPECT_NE(streams.find(expected), std::string::npos) << expected << "\n" << streams;
  }
}

TEST_F(SharingSignalTest, AChromiumViewerDecodesTheSharedWindow) {
  if (!lomund::test::HaveChromium()) GTEST_SKIP() << "no " << lomund::test::kChromiumPath;
  signal_server::ServerOptions options;
  options.grace = 0ms;
  options.pageDir = std::string(LOMUND_TEST_SOURCE_DIR) + "/tests/support/chromium";
  signal_server::Server server(options);
  SharingConfig config;
  config.signalUrl = server.SignalUrl();
  config.lifetimeMinutes = 0;
  Sharing sharing(&registry_, config);  // admits everyone
  sharing.Start(WindowTarget(blue_, "Blue"));
  ASSERT_TRUE(WaitForHost(server, sharing.Token()));

  lomund::test::Chromium chromium("http://127.0.0.1:" + std::to_string(server.port()) +
                                  "/viewer.html?token=" + sharing.Token());
  const auto decoding = server.WaitForFrame(
      [](const signal_server::ConnectionRecord&, const signal_server::FrameRecord& frame) {
        return frame.json && frame.json->value("type", "") == "stats" && frame.json->value("framesDecoded", 0) > 10;
      },
      30s);
  EXPECT_TRUE(decoding.has_value()) << chromium.Output();
  ASSERT_EQ(sharing.ViewerCount(), 1u);
  const ViewerInfo viewer = sharing.Viewers().at(0);
  EXPECT_EQ(viewer.state, transport::PeerState::connected);
  EXPECT_GT(viewer.frames, 10u);
}

}  // namespace
}  // namespace lomund::session
