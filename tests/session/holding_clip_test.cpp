// The holding clip built with the real drawing library, libx264 and the aac
// encoder: its frames and parameter sets, what ffprobe makes of it played
// twice in a row, readiness, and builds that go wrong.

#include "lomund/session/holding_clip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "lomund/test/log_capture.h"
#include "lomund/media/annex_b.h"
#include "lomund/test/ffmpeg.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/temp_dir.h"

namespace lomund::session {
namespace {

using lomund::test::LogCapture;
using testing::HasSubstr;

constexpr std::uint64_t kBuildTimeoutMs = 60'000;

TEST(HoldingClipTest, BuildsOneLoopOfTheCardLedByParameterSets) {
  LogCapture log(LogLevel::Info);
  HoldingClip clip{HoldingClipConfig{}};
  // Drawing alone takes longer than the resolver may wait.
  EXPECT_FALSE(clip.WaitReady(120));
  ASSERT_TRUE(clip.WaitReady(kBuildTimeoutMs));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(clip.WaitReady(120));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));

  const auto frames = clip.Frames();
  ASSERT_EQ(frames.size(), 120u);
  EXPECT_TRUE(frames.front().keyframe);
  for (const auto& frame : frames) {
    if (frame.keyframe) {
      EXPECT_TRUE(media::FirstNalTypeIs(frame.data, media::kNalTypeSps));
    }
  }
  const auto parameter_sets = clip.ParameterSets();
  ASSERT_TRUE(media::FirstNalTypeIs(parameter_sets, media::kNalTypeSps));
  const auto units = media::SplitAnnexB(parameter_sets);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(media::NalType(units[1].front()), media::kNalTypePps);
  EXPECT_FALSE(clip.Silence().empty());
  EXPECT_EQ(log.Count("card frames=120 silence=true"), 1) << log.text();
}

TEST(HoldingClipTest, TwoPassesDecodeCleanlyBackToBack) {
  HoldingClip clip{HoldingClipConfig{}};
  ASSERT_TRUE(clip.WaitReady(kBuildTimeoutMs));
  std::vector<test::Bytes> pieces;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& frame : clip.Frames()) pieces.push_back(frame.data);
  }
  test::TempDir dir;
  test::WriteBytes(dir / "card.h264", pieces);
  const auto result = test::RunFfprobe({"-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                        "stream=width,height,nb_read_frames", "-of", "default=noprint_wrappers=1",
                                        (dir / "card.h264").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, HasSubstr("width=1280\n"));
  EXPECT_THAT(result.out, HasSubstr("height=720\n"));
  EXPECT_THAT(result.out, HasSubstr("nb_read_frames=240\n"));
}

TEST(HoldingClipTest, FailedBuildLeavesTheClipReadyAndEmpty) {
  struct Case {
    const char* name;
    HoldingClipConfig config;
    const char* line;
  };
  HoldingClipConfig no_length;
  no_length.width = 320;
  no_length.height = 180;
  no_length.seconds = 0;  // encoder and card come up, then the build gives up
  HoldingClipConfig odd;
  odd.width = 321;  // no encoder takes it
  HoldingClipConfig no_sound;
  no_sound.width = 320;
  no_sound.height = 180;
  no_sound.seconds = 1;
  no_sound.sampleRate = 22050;
  const Case cases[] = {
      {"no length", no_length, "card build failed: "},
      {"odd width", odd, "h264 unavailable: "},
  };
  for (const Case& c : cases) {
    LogCapture log(LogLevel::Info);
    HoldingClip clip{c.config};
    ASSERT_TRUE(clip.WaitReady(kBuildTimeoutMs)) << c.name;
    EXPECT_TRUE(clip.Frames().empty()) << c.name;
    EXPECT_TRUE(clip.ParameterSets().empty()) << c.name;
    EXPECT_TRUE(clip.Silence().empty()) << c.name;
    EXPECT_EQ(log.Count(c.line), 1) << c.name << ": " << log.text();
  }

  // Without sound the picture is still there.
  LogCapture log(LogLevel::Info);
  HoldingClip clip{no_sound};
  ASSERT_TRUE(clip.WaitReady(kBuildTimeoutMs));
  EXPECT_EQ(clip.Frames().size(), 30u);
  EXPECT_TRUE(clip.Silence().empty());
  EXPECT_EQ(log.Count("aac unavailable: "), 1) << log.text();
  EXPECT_EQ(log.Count("card frames=30 silence=false"), 1) << log.text();
}

TEST(HoldingClipTest, DestroyedWhileBuildingWaitsForTheBuild) {
  LogCapture log(LogLevel::Info);
  { HoldingClip clip{HoldingClipConfig{}}; }
  // The build ran to its end before the clip went.
  EXPECT_EQ(log.Count("card frames=120 silence=true"), 1) << log.text();
}

}  // namespace
}  // namespace lomund::session
