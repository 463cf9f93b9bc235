// A share watched end to end: a sharer's stream sent over a real offering
// link, through the in-process signal server, into a viewer's watch and out
// of the viewer's own RTSP server to ffprobe and GStreamer. Inside the test
// namespace, with no ICE servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lomund/daemon/frame_bus.h"
#include "lomund/daemon/media_stream.h"
#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/media/bytes.h"
#include "lomund/session/peer_sender.h"
#include "lomund/session/sharing.h"
#include "lomund/session/viewing.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/ffprobe_rows.h"
#include "lomund/test/fixture_publisher.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/player_process.h"
#include "lomund/test/rtsp_fixtures.h"
#include "lomund/test/signal_harness.h"
#include "lomund/test/wait.h"
#include "lomund/transport/peer_link.h"
#include "window_target.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::RunPlayer;

constexpr char kToken[] = "LOOPCODE0001";
constexpr char kSecret[] = "S3CRET0000000000000000000000SEKR";

// One side's registry and RTSP server.
struct Side {
  Side() { server.Start(0); }
  ~Side() { server.Stop(); }
  std::string Url(const std::string& token, const std::string& scheme = "rtsp") const {
    return scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/s/" + token;
  }
  daemon::StreamRegistry registry;
  daemon::RtspServer server{[this](const std::string& path) { return registry.Find(daemon::StreamKeyFromUrl(path)); }};
};

struct Frame {
  std::string type;
  double pts = 0;
  int width = 0;
};

// ffprobe's "media_type|pts_time|width" lines.
std::vector<Frame> ParseFrames(const std::string& compact) {
  std::vector<Frame> frames;
  for (const std::vector<std::string>& fields : test::CompactRows(compact)) {
    if (fields.size() < 2 || fields[1].empty() || fields[1] == "N/A") continue;
    const int width = fields.size() > 2 && !fields[2].empty() && fields[2] != "N/A" ? std::stoi(fields[2]) : 0;
    frames.push_back({fields[0], std::stod(fields[1]), width});
  }
  return frames;
}

// ffprobe reading a watch's stream from now until the watch ends (at most a
// minute of it).
std::future<test::ProcessResult> ProbeFrames(const std::string& url) {
  return std::async(std::launch::async, [url] {
    return RunPlayer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                      "frame=media_type,pts_time,width", "-read_intervals", "%+60", "-of", "compact=p=0:nk=1", url},
                     120s);
  });
}

// Waits until a player takes the watch's frames, then lets a few card frames
// reach it: nothing from the sharer can arrive before the link is made.
void WaitForPlayer(daemon::StreamRegistry& registry, const std::string& token) {
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const auto stream = registry.Find(token);
        return stream && stream->frames.SubscriberCount() > 0;
      },
      60s));
  std::this_thread::sleep_for(500ms);
}

// The SPS units of an Annex B access unit.
std::vector<media::Bytes> SpsUnits(media::ByteSpan annex_b) {
  std::vector<media::Bytes> units;
  for (const media::ByteSpan nal : media::SplitAnnexB(annex_b)) {
    if (media::NalType(nal.front()) == media::kNalTypeSps) units.emplace_back(nal.begin(), nal.end());
  }
  return units;
}

// Follows the pictures a watch sends its players, card and sharer's alike,
// in its own order and with its own times: unlike a player, the tap keeps
// every picture however busy the machine is. Made once a player takes the
// card, before the sharer admits the viewer.
class WatchTap {
 public:
  WatchTap(daemon::StreamRegistry& registry, const std::string& token) : stream_(registry.Find(token)) {
    EXPECT_NE(stream_, nullptr);
    if (stream_ == nullptr) return;
    card_sps_ = SpsUnits(stream_->GetParameterSets());
    // Primed from the card's last keyframe, which may be long past; two
    // minutes of pictures: more than the sharer's admission may take before
    // the tap is read.
    tap_ = stream_->frames.Subscribe(3600, 1);
  }
  ~WatchTap() {
    if (tap_ != nullptr) stream_->frames.Unsubscribe(tap_);
  }

  // Takes pictures until the sharer's first keyframe (another SPS than the
  // card's) and `count` more have gone out: the players then have the
  // sharer's picture for a while, however long the link took. (The hand-over
  // itself may come before that keyframe, at whatever picture the link
  // brought first.)
  void WaitForSharersPictures(int count) {
    ASSERT_NE(tap_, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    int after_keyframe = -1;
    while (after_keyframe < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << (after_keyframe < 0 ? "no keyframe of the sharer's came"
                                 : "the sharer's pictures stopped after " + std::to_string(after_keyframe));
      const daemon::FrameBus::Frame frame = tap_->PopFor(1000);
      if (frame == nullptr) continue;
      const std::vector<media::Bytes> sps = frame->keyframe ? SpsUnits(frame->data) : std::vector<media::Bytes>{};
      pictures_.push_back({frame->pts, !sps.empty() && sps == card_sps_});
      if (after_keyframe >= 0) {
        ++after_keyframe;
      } else if (!sps.empty() && sps != card_sps_) {
        after_keyframe = 0;
      }
    }
    EXPECT_EQ(tap_->Dropped(), 0u);
  }

  // The picture after the card's last (the card played `card_frames`) is the
  // sharer's first, one card frame later; no card keyframe follows, and the
  // times rise throughout.
  void ExpectTimelineContinues(std::int64_t card_frames) const {
    const std::int64_t card_last = (card_frames - 1) * kCardFrame100ns;
    const auto last = std::find_if(pictures_.begin(), pictures_.end(),
                                   [&](const Picture& picture) { return picture.pts == card_last; });
    ASSERT_NE(last, pictures_.end()) << "the card's last picture did not go out: " << card_last;
    ASSERT_NE(last + 1, pictures_.end());
    EXPECT_EQ((last + 1)->pts - card_last, kCardFrame100ns)
        << "the sharer's picture does not continue the card's timeline";
    for (auto it = last + 1; it != pictures_.end(); ++it) {
      EXPECT_FALSE(it->card_keyframe) << "a card picture after the hand-over, at " << it->pts;
    }
    for (std::size_t i = 1; i < pictures_.size(); ++i) {
      EXPECT_GT(pictures_[i].pts, pictures_[i - 1].pts) << "picture " << i;
    }
  }

 private:
  static constexpr std::int64_t kCardFrame100ns = 10'000'000 / 30;
  struct Picture {
    std::int64_t pts;
    bool card_keyframe;
  };

  std::shared_ptr<daemon::MediaStream> stream_;
  std::vector<media::Bytes> card_sps_;
  std::shared_ptr<daemon::FrameBus::Subscription> tap_;
  std::vector<Picture> pictures_;
};

// How many pictures the card played before the hand-over, from the watch's
// log line; -1 without one.
std::int64_t CardFrames(test::LogCapture& log) {
  constexpr std::string_view kLine = "stream up, card frames=";
  const std::size_t at = log.text().find(kLine);
  EXPECT_NE(at, std::string::npos) << log.text();
  return at == std::string::npos ? -1 : std::stoll(log.text().substr(at + kLine.size()));
}

// What a player got: card frames (1280 wide) first, then only the sharer's
// pictures; sound throughout. A player on a busy machine may lose pictures
// (its queue then skips to the next keyframe), so the times are the tap's
// to check.
void ExpectCardThenPicture(const test::ProcessResult& probed, int real_width) {
  ASSERT_EQ(probed.exit_code, 0) << probed.err;
  const auto frames = ParseFrames(probed.out);
  std::vector<Frame> video;
  std::size_t audio = 0;
  double last_audio = -1;
  for (const Frame& frame : frames) {
    if (frame.type == "video") video.push_back(frame);
    if (frame.type == "audio") {
      ++audio;
      last_audio = frame.pts;
    }
  }
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.front().width, 1280) << "the card comes first";
  std::size_t first_real = 0;
  while (first_real < video.size() && video[first_real].width == 1280) ++first_real;
  ASSERT_LT(first_real, video.size()) << "no picture of the sharer arrived";
  for (std::size_t i = first_real; i < video.size(); ++i) EXPECT_EQ(video[i].width, real_width) << "frame " << i;
  EXPECT_GT(audio, 100u);
  EXPECT_GT(last_audio, video[first_real].pts + 1.0) << "sound stopped at the hand-over";
}

// As VRChat's player would: both tracks over interleaved TCP, decoded.
void PlaysInGStreamer(const std::string& url) {
  const auto played = RunPlayer({"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "name=src", "src.", "!",
                                 "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "identity", "eos-after=60",
                                 "!", "fakesink", "src.", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!",
                                 "identity", "eos-after=90", "!", "fakesink"},
                                60s);
  EXPECT_EQ(played.exit_code, 0) << played.err << played.out;
}

// Waits until a viewing service's watches get the holding card: one made
// before the clip is built has none.
void WaitForCard(Viewing& viewing, daemon::StreamRegistry& registry) {
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        viewing.Ensure("CARDCHECK000");
        const auto stream = registry.Find("CARDCHECK000");
        const bool card = stream && !stream->GetParameterSets().empty();
        viewing.StopAll();
        if (!card) std::this_thread::sleep_for(200ms);
        return card;
      },
      120s));
}

// The sharer's half: the offering link and its sender, answered through a raw host connection.
class Sharer {
 public:
  Sharer(const std::string& signal_url, test::FixturePublisher& publisher) : publisher_(publisher) {
    EXPECT_TRUE(host_.Open(signal_url));
    host_.Send({{"type", "host"},
                {"token", kToken},
                {"secret", kSecret},
                {"media", {{"width", 640}, {"height", 360}, {"fps", 30}, {"videoKbps", 2000},
                           {"sampleRate", 48000}, {"channels", 2}, {"audioKbps", 128}}}});
    EXPECT_TRUE(host_.NextOfType("hosting"));
  }
  ~Sharer() {
    if (sender_) sender_->Stop();
    if (link_) link_->Close();
  }

  // Waits for the viewer, offers, applies its answer and starts sending.
  bool Admit() {
    const auto peer = host_.NextOfType("peer", 20s);
    if (!peer) return false;
    transport::TrackSetup setup = test::DefaultTrackSetup();
    setup.audioSpecificConfig = media::MakeAacLcAudioSpecificConfig(48000, 2);
    test::OfferingLink offering = test::MakeOfferingLink(setup);
    link_ = std::move(offering.link);
    if (offering.offer.empty()) return false;
    host_.Send({{"type", "offer"}, {"peer", (*peer)["peer"]}, {"sdp", offering.offer}});
    const auto answer = host_.NextOfType("answer", 20s);
    if (!answer) return false;
    link_->SetRemoteDescription((*answer)["sdp"].get<std::string>());
    const auto stream = publisher_.stream();
    sender_ = std::make_unique<PeerSender>(link_.get(), &stream->frames, &stream->audio, 48000);
    sender_->Start();
    return true;
  }

 private:
  test::FixturePublisher& publisher_;
  test::RawSignalSocket host_;
  std::unique_ptr<transport::PeerLink> link_;
  std::unique_ptr<PeerSender> sender_;
};

TEST(ViewingLoopTest, CardThenTheSharersPictureContinuingItsTimeline) {
  test::RequireTestNamespace();
  signal_server::ServerOptions options;
  options.grace = 0ms;
  signal_server::Server signal(options);

  test::FixturePublisherOptions publishing;
  publishing.video = test::RtspVideoFixture();
  publishing.audio = test::RtspAudioFixture();
  test::FixturePublisher publisher(publishing);
  Side sharing;
  sharing.registry.Publish(kToken, publisher.stream());
  publisher.Start();
  Sharer sharer(signal.SignalUrl(), publisher);

  Side watching;
  ViewingConfig config;
  config.signalUrl = signal.SignalUrl();
  Viewing viewing(&watching.registry, config);
  WaitForCard(viewing, watching.registry);

  test::LogCapture log(LogLevel::Info);
  viewing.Ensure(kToken);
  auto probe = ProbeFrames(watching.Url(kToken));
  WaitForPlayer(watching.registry, kToken);
  WatchTap tap(watching.registry, kToken);
  ASSERT_TRUE(sharer.Admit());
  tap.WaitForSharersPictures(60);
  PlaysInGStreamer(watching.Url(kToken, "rtspt"));
  viewing.StopAll();
  ExpectCardThenPicture(probe.get(), 640);
  tap.ExpectTimelineContinues(CardFrames(log));
}

TEST(ViewingLoopTest, ASharedWindowThroughTheSharingService) {
  test::RequireTestNamespace();
  signal_server::ServerOptions options;
  options.grace = 0ms;
  signal_server::Server signal(options);

  test::HelperProcess window = test::HelperProcess::Helper({"--color", "2080c0", "--size", "640x360", "--title", "Blue"});
  Side sharing_side;
  SharingConfig sharing_config;
  sharing_config.width = 640;
  sharing_config.height = 360;
  sharing_config.signalUrl = signal.SignalUrl();
  sharing_config.lifetimeMinutes = 0;
  sharing_config.askBeforeAdmitting = true;
  Sharing sharing(&sharing_side.registry, sharing_config);
  std::mutex pending_lock;
  std::string pending;
  sharing.OnViewerPending([&](const std::string& peer, const transport::PeerIdentity&) {
    std::lock_guard lock(pending_lock);
    pending = peer;
  });
  sharing.Start(WindowTarget(window, "Blue", true));
  const std::string token = sharing.Token();
  ASSERT_TRUE(signal.WaitForConnection(signal_server::Role::host, 10s));

  Side watching;
  ViewingConfig config;
  config.signalUrl = signal.SignalUrl();
  Viewing viewing(&watching.registry, config);
  WaitForCard(viewing, watching.registry);

  test::LogCapture log(LogLevel::Info);
  viewing.Ensure(token);
  auto probe = ProbeFrames(watching.Url(token));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        std::lock_guard lock(pending_lock);
        return !pending.empty();
      },
      10s));
  WaitForPlayer(watching.registry, token);
  WatchTap tap(watching.registry, token);
  {
    std::lock_guard lock(pending_lock);
    sharing.Admit(pending);
  }
  tap.WaitForSharersPictures(60);
  PlaysInGStreamer(watching.Url(token, "rtspt"));
  viewing.StopAll();
  ExpectCardThenPicture(probe.get(), 640);
  tap.ExpectTimelineContinues(CardFrames(log));
  sharing.Stop();
}

}  // namespace
}  // namespace lomund::session
