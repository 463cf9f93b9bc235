// A watch holds back the pictures that follow one whose lost part is being
// sent again, and hands them on together once it arrives. ffmpeg, playing
// such a stream, gets every one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "lomund/daemon/media_stream.h"
#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/test/player_process.h"
#include "lomund/test/rtsp_fixtures.h"

namespace lomund::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 30;
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kFramesPlayed = 60;

// The pts of ffmpeg's framecrc lines of stream 0, in its time base.
std::vector<std::int64_t> VideoPts(const std::string& framecrc) {
  std::vector<std::int64_t> pts;
  std::istringstream lines(framecrc);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string stream, dts, at;
    std::getline(fields, stream, ',');
    std::getline(fields, dts, ',');
    std::getline(fields, at, ',');
    if (std::stoi(stream) == 0) pts.push_back(std::stoll(at));
  }
  return pts;
}

struct LateRunCase {
  std::uint64_t first_held;  // the first frame held back
  std::uint64_t held;        // frames held back, handed on with the one after them
};

class RtspLateRunTest : public ::testing::TestWithParam<LateRunCase> {};

TEST_P(RtspLateRunTest, PlayerGetsEveryPictureOfARunHandedOnLate) {
  const LateRunCase run = GetParam();
  const test::VideoClip clip = test::ReadVideoClip(test::RtspVideoFixture());
  // The fixture's next keyframe comes after the pictures played: a player
  // that lost any of the run would skip on to it.
  ASSERT_GT(clip.frames.size(), kFramesPlayed);
  for (std::uint64_t n = 1; n < kFramesPlayed; ++n) ASSERT_FALSE(clip.frames[n]->keyframe) << n;

  auto stream = std::make_shared<MediaStream>("late run", kFps, 2000);
  stream->SetParameterSets(clip.parameter_sets);
  stream->SetLateRun(1000);
  StreamRegistry registry;
  registry.Publish("CODE", stream);
  RtspServer server([&](const std::string& path) { return registry.Find(StreamKeyFromUrl(path)); });
  server.Start(0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/s/CODE";

  std::atomic<bool> playing{true};
  auto player = std::async(std::launch::async, [&] {
    auto result = test::RunPlayer({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                                   "-i", url, "-c", "copy", "-frames:v", std::to_string(kFramesPlayed), "-f",
                                   "framecrc", "-"},
                                  60s);
    playing = false;
    return result;
  });

  // Frames at their pace from the player's PLAY on, beginning at a keyframe;
  // the held ones go out just before the first frame after them.
  while (playing && stream->frames.SubscriberCount() == 0) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  const auto publish = [&](std::uint64_t frame) {
    auto published = std::make_shared<encode::EncodedFrame>(*clip.frames[frame % clip.frames.size()]);
    published->pts = static_cast<std::int64_t>(frame) * kTicksPerSecond / kFps;
    published->duration = kTicksPerSecond / kFps;
    stream->frames.Publish(std::move(published));
  };
  for (std::uint64_t frame = 0; playing; ++frame) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(frame * 1'000'000'000 / kFps));
    if (frame >= run.first_held && frame < run.first_held + run.held) continue;
    if (frame == run.first_held + run.held) {
      for (std::uint64_t held = run.first_held; held < frame; ++held) publish(held);
    }
    publish(frame);
  }

  const auto result = player.get();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::int64_t> pts = VideoPts(result.out);
  ASSERT_EQ(pts.size(), kFramesPlayed) << result.out;
  // Within as many frame times (90 kHz) as they are frames: none was
  // skipped. (ffmpeg may move the first picture's time up to the second's.)
  EXPECT_LE(pts.back() - pts.front(), static_cast<std::int64_t>(kFramesPlayed - 1) * 90'000 / kFps) << result.out;
}

// Up to a second of frames at once, the most a watch holds back.
INSTANTIATE_TEST_SUITE_P(Runs, RtspLateRunTest,
                         ::testing::Values(LateRunCase{10, 5}, LateRunCase{10, 20}, LateRunCase{5, kFps}),
                         [](const ::testing::TestParamInfo<LateRunCase>& info) {
                           return "Held" + std::to_string(info.param.held) + "From" +
                                  std::to_string(info.param.first_held);
                         });

}  // namespace
}  // namespace lomund::daemon
