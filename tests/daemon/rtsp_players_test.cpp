// The RTSP server played by real players: ffmpeg, ffprobe and GStreamer's
// rtspsrc, against fixture media published at real-time pace.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/log.h"
#include "lomund/test/fixture_publisher.h"
#include "lomund/test/player_process.h"
#include "lomund/test/raw_rtsp_client.h"
#include "lomund/test/rtsp_fixtures.h"
#include "lomund/test/temp_dir.h"
#include "lomund/utf.h"

namespace lomund::daemon {
namespace {

using namespace std::chrono_literals;
using test::ProcessResult;

// Every player is killed when it runs past 30 s, whatever happens to the test.
using test::RunPlayer;

std::vector<std::string> Ffmpeg(const std::string& url, std::vector<std::string> output) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                   "-i", url};
  argv.insert(argv.end(), output.begin(), output.end());
  return argv;
}

std::vector<std::string> GstLaunch(const std::string& url, int video_buffers, int audio_buffers) {
  return {"gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "name=src", "src.", "!", "rtph264depay", "!",
          "h264parse", "!", "avdec_h264", "!", "identity", "eos-after=" + std::to_string(video_buffers), "!",
          "fakesink", "src.", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac", "!", "identity",
          "eos-after=" + std::to_string(audio_buffers), "!", "fakesink"};
}

// Lines of ffmpeg's framecrc output per stream index.
std::map<int, int> FramesPerStream(const std::string& framecrc) {
  std::map<int, int> frames;
  std::istringstream lines(framecrc);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#') {
      ++frames[std::stoi(line)];
    }
  }
  return frames;
}

struct Packet {
  std::string type;
  std::optional<double> pts;
};

// ffprobe's packets in its compact form.
std::vector<Packet> ParsePackets(const std::string& compact) {
  std::vector<Packet> packets;
  std::istringstream lines(compact);
  std::string line;
  while (std::getline(lines, line)) {
    // "type|pts", then any side data of the packet.
    const auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    const auto pts = line.substr(bar + 1, line.find('|', bar + 1) - bar - 1);
    packets.push_back({line.substr(0, bar), pts == "N/A" ? std::nullopt : std::optional(std::stod(pts))});
  }
  return packets;
}

std::chrono::nanoseconds ProcessCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

class RtspPlayersTest : public ::testing::Test {
 protected:
  void Serve(bool audio = true, std::uint64_t prime_ms = 500,
             const std::filesystem::path& video = test::RtspVideoFixture(),
             RtspServer::TimestampBase timestamp_base = {}) {
    test::FixturePublisherOptions options;
    options.video = video;
    if (audio) options.audio = test::RtspAudioFixture();
    options.prime_ms = prime_ms;
    publisher_ = std::make_unique<test::FixturePublisher>(options);
    registry_.Publish("CODE", publisher_->stream());
    publisher_->Start();
    server_ = std::make_unique<RtspServer>(
        [this](const std::string& path) { return registry_.Find(StreamKeyFromUrl(path)); }, std::move(timestamp_base));
    server_->Start(0);
    // Let the history fill beyond the priming window.
    std::this_thread::sleep_for(std::chrono::milliseconds(prime_ms + 300));
  }

  void TearDown() override {
    server_.reset();
    publisher_.reset();
  }

  std::string Url(const std::string& scheme = "rtsp") const {
    return scheme + "://127.0.0.1:" + std::to_string(server_->port()) + "/s/CODE";
  }

  StreamRegistry registry_;
  std::unique_ptr<test::FixturePublisher> publisher_;
  std::unique_ptr<RtspServer> server_;
};

TEST_F(RtspPlayersTest, FfprobeSeesBothTracks) {
  Serve();
  const auto tcp = RunPlayer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "compact",
                              Url()});
  ASSERT_EQ(tcp.exit_code, 0) << tcp.err;
  EXPECT_NE(tcp.out.find("codec_name=h264"), std::string::npos) << tcp.out;
  EXPECT_NE(tcp.out.find("codec_name=aac"), std::string::npos) << tcp.out;
  EXPECT_NE(tcp.out.find("sample_rate=48000"), std::string::npos) << tcp.out;
  EXPECT_NE(tcp.out.find("channels=2"), std::string::npos) << tcp.out;
  // Without the option ffmpeg first asks for UDP, gets 461 and goes on over TCP.
  const auto plain = RunPlayer({"ffprobe", "-v", "error", "-show_streams", "-of", "compact", Url()});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("codec_name=h264"), std::string::npos) << plain.out;
}

TEST_F(RtspPlayersTest, FfmpegDecodesBothTracksAtFrameRate) {
  Serve();
  const auto started = std::chrono::steady_clock::now();
  const auto result = RunPlayer(Ffmpeg(Url(), {"-t", "4", "-f", "framecrc", "-"}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");  // no decode error
  const auto frames = FramesPerStream(result.out);
  // 4 s of media: 120 pictures and 187.5 sound units, delivered in real time
  // after the 0.5 s primed start.
  EXPECT_NEAR(frames.at(0), 120, 6);
  EXPECT_NEAR(frames.at(1), 188, 8);
  EXPECT_GT(took, 3s);
}

// Also when the RTP times wrap at 2^32 a second into the play.
TEST_F(RtspPlayersTest, GStreamerDecodesBothTracks) {
  const RtspServer::TimestampBase bases[] = {{}, [] { return static_cast<std::uint32_t>((1ULL << 32) - 120'000); }};
  for (const auto& base : bases) {
    SCOPED_TRACE(base ? "wrapping" : "random");
    Serve(true, 500, test::RtspVideoFixture(), base);
    const auto result = RunPlayer(GstLaunch(Url("rtspt"), 90, 140));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("ERROR"), std::string::npos) << result.out;
    TearDown();
  }
}

// The pts of each packet, less its place on its track's grid counted from
// the track's first packet, is one constant per track, and the two constants
// are the same instant up to the offset of the first sound unit after the
// first picture (under 21.3 ms). A player that falls behind on a busy machine
// is moved on to a later keyframe: the place on the grid is the one its pts
// lies nearest, so that what arrived is judged, over 5 s of stream time
// either way. Also when the RTP times wrap at 2^32 during the play, as they
// do in about half of all six-hour shares.
TEST_F(RtspPlayersTest, PictureAndSoundOfOneInstantAgree) {
  const struct {
    const char* what;
    RtspServer::TimestampBase base;
  } cases[] = {
      {"a random start", {}},
      // Video wraps 2 s after its first picture, sound 3.75 s after it, both
      // with sender reports on either side.
      {"a start that wraps while playing", [] { return static_cast<std::uint32_t>((1ULL << 32) - 180'000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(true, 1500, test::RtspVideoFixture(), c.base);
    const auto result = RunPlayer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_packets",
                                   "-show_entries", "packet=codec_type,pts_time", "-read_intervals", "%+5", "-of",
                                   "compact=p=0:nk=1", Url()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto packets = ParsePackets(result.out);
    std::map<std::string, std::vector<double>> offsets;
    std::map<std::string, int> index;
    std::map<std::string, double> grid_start;  // the pts of the track's first packet, with or without one
    std::map<std::string, double> last;
    const std::map<std::string, double> period = {{"video", 1.0 / 30}, {"audio", 1024.0 / 48000}};
    for (const auto& packet : packets) {
      const int i = index[packet.type]++;
      if (!packet.pts) continue;
      if (last.contains(packet.type)) {
        EXPECT_GT(*packet.pts, last[packet.type]) << packet.type << " packet " << i;
      }
      last[packet.type] = *packet.pts;
      const double step = period.at(packet.type);
      const double start = grid_start.try_emplace(packet.type, *packet.pts - i * step).first->second;
      offsets[packet.type].push_back(*packet.pts - std::round((*packet.pts - start) / step) * step);
    }
    // Over 100 pictures and 150 sound units of stream time, which takes in
    // the wrap of each track's RTP times.
    ASSERT_GT(offsets["video"].size(), 10u) << result.out;
    ASSERT_GT(offsets["audio"].size(), 10u) << result.out;
    EXPECT_GT(last["video"] - grid_start["video"], 100 * period.at("video")) << result.out;
    EXPECT_GT(last["audio"] - grid_start["audio"], 150 * period.at("audio")) << result.out;
    for (const auto& [type, values] : offsets) {
      const auto [low, high] = std::minmax_element(values.begin(), values.end());
      EXPECT_LT(*high - *low, 0.002) << type;
    }
    const double sound_after_picture = offsets["audio"].front() - offsets["video"].front();
    EXPECT_GT(sound_after_picture, -0.010);
    EXPECT_LT(sound_after_picture, 0.0213 + 0.010);
    TearDown();
  }
}

TEST_F(RtspPlayersTest, VideoOnlyTimestampsStartAtTheFirstFrame) {
  Serve(false);
  const auto result = RunPlayer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_packets",
                                 "-show_entries", "packet=codec_type,pts_time", "-read_intervals", "%+1", "-of",
                                 "compact=p=0:nk=1", Url()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto packets = ParsePackets(result.out);
  ASSERT_GT(packets.size(), 3u);
  ASSERT_TRUE(packets[1].pts && packets[2].pts);
  EXPECT_NEAR(*packets[2].pts - *packets[1].pts, 1.0 / 30, 0.001);
  EXPECT_NEAR(*packets[1].pts, 1.0 / 30, 0.001);
}

TEST_F(RtspPlayersTest, EndingTheStreamEndsEveryPlayer) {
  struct Case {
    const char* name;
    bool gstreamer;
    bool withdraw;  // else the subscriptions are ended
  };
  for (const Case c : {Case{"ffmpeg, withdrawn", false, true}, Case{"ffmpeg, subscriptions ended", false, false},
                       Case{"GStreamer, withdrawn", true, true}}) {
    SCOPED_TRACE(c.name);
    Serve();
    auto player = std::async(std::launch::async, [&] {
      return c.gstreamer ? RunPlayer(GstLaunch(Url("rtspt"), -1, -1))
                         : RunPlayer(Ffmpeg(Url(), {"-f", "null", "-"}));
    });
    // Until the player plays (a loaded machine may take seconds to start
    // GStreamer), then a little longer.
    for (int i = 0; i < 300 && publisher_->stream()->frames.SubscriberCount() == 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(publisher_->stream()->frames.SubscriberCount(), 1u) << "the player did not start playing";
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(player.wait_for(0s), std::future_status::timeout) << "the player ended by itself";
    const auto ended = std::chrono::steady_clock::now();
    if (c.withdraw) {
      registry_.Withdraw("CODE");
    } else {
      publisher_->stream()->EndSubscriptions();
    }
    const auto result = player.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 3s);

    // The server is idle afterwards.
    const auto cpu = ProcessCpuTime();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(ProcessCpuTime() - cpu, 300ms);
    TearDown();
  }
}

TEST_F(RtspPlayersTest, ASlowReaderDropsFramesWithoutSlowingAnother) {
  test::TempDir folder;
  ASSERT_TRUE(OpenLogFile(Utf8ToWide((folder / "server.log").string())));
  Serve(false, 500, test::RtspNoiseFixture());

  auto steady = std::async(std::launch::async, [&] {
    return RunPlayer(Ffmpeg(Url(), {"-t", "5", "-c", "copy", "-f", "framecrc", "-"}));
  });
  test::RawRtspClient slow(server_->port());
  ASSERT_EQ(slow.Request("DESCRIBE", Url(), 1)->status(), 200);
  ASSERT_EQ(slow.Request("SETUP", Url() + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast\r\n")->status(), 200);
  ASSERT_EQ(slow.Request("PLAY", Url(), 3)->status(), 200);
  std::this_thread::sleep_for(3s);  // not reading
  const auto reading_until = std::chrono::steady_clock::now() + 3s;
  while (slow.ReadFrame(500ms) && std::chrono::steady_clock::now() < reading_until) {
  }

  const auto result = steady.get();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // About 30 a second for 5 s; held up by the slow reader for its 3 s, it
  // would have about 60 fewer.
  EXPECT_GT(FramesPerStream(result.out)[0], 110);

  // Only the slow reader dropped frames and was warned about.
  std::istringstream log(test::ReadFile(folder / "server.log"));
  std::set<std::string> warned;
  std::string line;
  const std::string warning = " is only keeping up with about the keyframe rate";
  while (std::getline(log, line)) {
    if (const auto at = line.find(warning); at != std::string::npos) {
      warned.insert(line.substr(line.rfind("client ", at)));
    }
  }
  EXPECT_EQ(warned.size(), 1u);
}

}  // namespace
}  // namespace lomund::daemon
