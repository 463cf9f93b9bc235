// The holding card as a viewer's player meets it: a holding source playing
// the real clip into a watch's stream behind the real RTSP server, read by
// ffprobe, ffmpeg and GStreamer.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/session/holding_clip.h"
#include "lomund/session/holding_source.h"
#include "lomund/test/player_process.h"

namespace lomund::session {
namespace {

using test::RunPlayer;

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
  EXPECT_GT(frames.at(1), 100);  // the sound's history may start after the picture's primed run

  // Left in the build folder for people to look at.
  const std::filesystem::path png = std::filesystem::path(LOMUND_TEST_BINARY_DIR) / "holding_card_rtsp.png";
  const auto grabbed = RunPlayer({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                  "-i", Url(), "-frames:v", "1", "-y", png.string()});
  ASSERT_EQ(grabbed.exit_code, 0) << grabbed.err;
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

// Timestamps run on without a jump across the loop point, on both tracks.
TEST_F(HoldingPlaybackTest, TimestampsContinueThroughTheLoop) {
  const auto result = RunPlayer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                 "packet=codec_type,pts_time", "-read_intervals", "%+6", "-of", "compact=p=0:nk=1",
                                 Url()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::map<std::string, std::vector<double>> pts;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "type|pts", then any side data of the packet.
    const auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    const auto time = line.substr(bar + 1, line.find('|', bar + 1) - bar - 1);
    if (time.empty() || time == "N/A") continue;
    pts[line.substr(0, bar)].push_back(std::stod(time));
  }
  const std::map<std::string, double> period = {{"video", 1.0 / 30}, {"audio", 1024.0 / 48000}};
  for (const auto& [type, step] : period) {
    const auto& times = pts[type];
    ASSERT_GT(times.size(), 120u) << type << "\n" << result.out;
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_NEAR(times[i] - times[i - 1], step, 0.001) << type << " packet " << i;
    }
  }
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
