// The holding card as a viewer's player meets it: a holding source playing
// the real clip into a watch's stream behind the real RTSP server, read by
// ffprobe, ffmpeg and GStreamer.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>
#include <map>
#include <sstream>
#include <vector>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/session/holding_clip.h"
#include "lomund/session/holding_source.h"
#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/session/peer_receiver.h"
#include "lomund/test/ffprobe_rows.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/player_process.h"
#include "lomund/test/rtp_units.h"
#include "lomund/test/wait.h"
#include "receiving_link.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using test::RunPlayer;

struct Packet {
  std::string type;
  double pts = 0;
  std::size_t size = 0;
};

// ffprobe's "type|pts|size" lines; packets without a time are left out.
std::vector<Packet> ParsePackets(const std::string& compact) {
  std::vector<Packet> packets;
  for (const std::vector<std::string>& fields : test::CompactRows(compact)) {
    if (fields.size() < 3 || fields[1] == "N/A" || fields[1].empty()) continue;
    packets.push_back({fields[0], std::stod(fields[1]), std::stoul(fields[2])});
  }
  return packets;
}

// A player that falls behind loses whole runs of frames up to the next
// keyframe, so times may skip ahead by whole periods; they never go back,
// repeat or land off the grid.
void ExpectOnGrid(const std::vector<double>& times, double period, const std::string& what) {
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double steps = (times[i] - times[i - 1]) / period;
    EXPECT_GE(steps, 0.97) << what << " packet " << i;
    EXPECT_NEAR((steps - std::round(steps)) * period, 0, 0.001) << what << " packet " << i;
  }
}

std::vector<std::string> ProbePackets(const std::string& url, int seconds) {
  return {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "packet=codec_type,pts_time,size",
          "-read_intervals", "%+" + std::to_string(seconds), "-of", "compact=p=0:nk=1", url};
}

// A watch's stream as the viewing service sets it up before the sharer answers.
class HoldingPlaybackTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clip_.WaitReady(60'000));
    ASSERT_FALSE(clip_.Frames().empty());
    stream_ = std::make_shared<daemon::MediaStream>("watching CODE", 30, 1000);
    stream_->SetPriming(30, 500);
    stream_->SetParameterSets(clip_.ParameterSets());
    stream_->SetAudioConfig({48000, 2, 128, media::MakeAacLcAudioSpecificConfig(48000, 2)});
    stream_->audio.SetHistoryLimit(164);  // about 3.5 s
    registry_.Publish("CODE", stream_);
    server_.Start(0);
    source_ = std::make_unique<HoldingSource>(&stream_->frames, &stream_->audio, clip_);
    source_->Start();
  }
  void TearDown() override {
    source_.reset();
    server_.Stop();
  }

  std::string Url(const std::string& scheme = "rtsp") const {
    return scheme + "://127.0.0.1:" + std::to_string(server_.port()) + "/s/CODE";
  }

  HoldingClip clip_{HoldingClipConfig{}};
  std::shared_ptr<daemon::MediaStream> stream_;
  daemon::StreamRegistry registry_;
  daemon::RtspServer server_{[this](const std::string& path) { return registry_.Find(daemon::StreamKeyFromUrl(path)); }};
  std::unique_ptr<HoldingSource> source_;
};

// Lines of ffmpeg's framecrc output per stream index.
std::map<int, int> FramesPerStream(const std::string& framecrc) {
  std::map<int, int> frames;
  std::istringstream lines(framecrc);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#') ++frames[std::stoi(line)];
  }
  return frames;
}

TEST_F(HoldingPlaybackTest, PlayersSeeTheCardAndSilence) {
  const auto streams = RunPlayer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of",
                                  "compact", Url()});
  ASSERT_EQ(streams.exit_code, 0) << streams.err;
  for (const char* expected : {"codec_name=h264", "width=1280", "height=720", "codec_name=aac", "sample_rate=48000",
                               "channels=2"}) {
    EXPECT_NE(streams.out.find(expected), std::string::npos) << expected << "\n" << streams.out;
  }

  // Five seconds cross the clip's loop point at least once.
  const auto decoded = RunPlayer({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                  "-i", Url(), "-t", "5", "-f", "framecrc", "-"});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(decoded.err, "");  // no decode error anywhere in the loop
  const auto frames = FramesPerStream(decoded.out);
  EXPECT_NEAR(frames.at(0), 150, 8);
  EXPECT_NEAR(frames.at(1), 234, 10);

  // Left in the build folder for people to look at.
  const std::filesystem::path png = std::filesystem::path(LOMUND_TEST_BINARY_DIR) / "holding_card_rtsp.png";
  const auto grabbed = RunPlayer({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                  "-i", Url(), "-frames:v", "1", "-y", png.string()});
  ASSERT_EQ(grabbed.exit_code, 0) << grabbed.err;
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

// Timestamps run on without a jump across the loop point, on both tracks.
TEST_F(HoldingPlaybackTest, TimestampsContinueThroughTheLoop) {
  const auto result = RunPlayer(ProbePackets(Url(), 6));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::map<std::string, std::vector<double>> pts;
  for (const Packet& packet : ParsePackets(result.out)) pts[packet.type].push_back(packet.pts);
  const std::map<std::string, double> period = {{"video", 1.0 / 30}, {"audio", 1024.0 / 48000}};
  for (const auto& [type, step] : period) {
    const auto& times = pts[type];
    ASSERT_GT(times.size(), 100u) << type << "\n" << result.out;
    ExpectOnGrid(times, step, type);
  }
}

// The sharer's picture arrives while a player watches the card: the
// receiver takes over the stream as the viewing service wires it, and the
// player's timeline runs on without a jump.
TEST_F(HoldingPlaybackTest, ReceivedStreamContinuesTheCardsTimeline) {
  fakes::ReceivingLink link;
  PeerReceiver receiver(&link, &stream_->frames, &stream_->audio, 48000);
  receiver.on_stream_up = [this] {
    source_->Stop();
    return source_->frames_played() > 0 ? source_->last_pts() + source_->frame_duration() : 0;
  };
  receiver.on_parameter_sets = [this](std::span<const std::uint8_t> sets) { stream_->SetParameterSets(sets); };
  receiver.Start();
  const auto pictures = test::SplitH264AccessUnits(test::ReadBytes(test::H264Fixture()));
  const auto sounds = test::SplitAdtsFrames(test::ReadBytes(test::AacFixture()));

  auto player = std::async(std::launch::async, [this] { return RunPlayer(ProbePackets(Url(), 5), std::chrono::seconds(90)); });
  // The sharer comes once the player takes the card (a loaded machine may
  // take seconds to start ffprobe) and some card pictures have reached it.
  ASSERT_TRUE(test::WaitUntil([&] { return stream_->frames.SubscriberCount() > 0; }, 60s));
  std::this_thread::sleep_for(500ms);

  // The sharer: pictures at 30 per second in real time, sound up to each.
  media::H264RtpPacketizer video({96, 1, 1200, 1});
  media::AacRtpPacketizer audio({97, 2, 1200, 1});
  std::vector<media::Bytes> packets;
  std::uint32_t sound = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0; n < 25 * 30 && player.wait_for(0s) != std::future_status::ready; ++n) {
    packets.clear();
    lomund::test::Packetize(video, pictures[n % pictures.size()], n * 3000, packets);
    for (const auto& packet : packets) link.DeliverVideo(packet);
    for (; std::uint64_t{sound} * 1024 * 30 <= std::uint64_t{n} * 48000; ++sound) {
      packets.clear();
      lomund::test::Packetize(audio, sounds[sound % sounds.size()], sound * 1024, packets);
      for (const auto& packet : packets) link.DeliverAudio(packet);
    }
    std::this_thread::sleep_until(start + (n + 1) * 33'333us);
  }
  const auto result = player.get();
  link.Close();
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // The card's pictures are small, the sharer's noisy ones large.
  std::vector<Packet> video_packets, audio_packets;
  for (const Packet& packet : ParsePackets(result.out)) {
    (packet.type == "video" ? video_packets : audio_packets).push_back(packet);
  }
  const auto first_real = std::find_if(video_packets.begin(), video_packets.end(),
                                       [](const Packet& packet) { return packet.size > 15'000; });
  ASSERT_NE(first_real, video_packets.end()) << result.out;
  const auto cards = first_real - video_packets.begin();
  EXPECT_GT(cards, 10) << result.out;
  EXPECT_GT(video_packets.end() - first_real, 30) << result.out;
  std::vector<double> video_times;
  for (const Packet& packet : video_packets) video_times.push_back(packet.pts);
  ExpectOnGrid(video_times, 1.0 / 30, "video");

  // Sound throughout: silence up to the card's last picture, then the
  // sharer's from the first real picture's time on.
  ASSERT_FALSE(audio_packets.empty());
  EXPECT_LT(audio_packets.front().pts, video_packets[1].pts);
  std::size_t after_switch = 0;
  for (std::size_t i = 1; i < audio_packets.size(); ++i) {
    EXPECT_GT(audio_packets[i].pts, audio_packets[i - 1].pts) << "audio packet " << i;
    if (audio_packets[i].pts >= first_real->pts) ++after_switch;
  }
  EXPECT_GT(after_switch, 30u) << result.out;
}

TEST_F(HoldingPlaybackTest, GStreamerPlaysItAsVRChatWould) {
  const auto result = RunPlayer({"gst-launch-1.0", "-q", "rtspsrc", "location=" + Url("rtspt"), "name=src", "src.",
                                 "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "identity",
                                 "eos-after=90", "!", "fakesink", "src.", "!", "rtpmp4gdepay", "!", "aacparse", "!",
                                 "avdec_aac", "!", "identity", "eos-after=140", "!", "fakesink"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("ERROR"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace lomund::session
