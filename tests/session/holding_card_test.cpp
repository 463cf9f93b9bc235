// The holding card drawn with the real drawing library and fonts: colour
// blending, easing, the animation cycle, the layout of the ring, text that
// cannot be drawn, the checks, and one frame saved as a PNG to look at.

#include "lomund/session/holding_card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "../encode/error_text.h"
#include "lomund/error.h"
#include "lomund/test/ffmpeg.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/temp_dir.h"

namespace lomund::session {
namespace {

using encode::test::ErrorText;
using testing::EndsWith;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;

std::vector<std::uint8_t> Frame(HoldingCard& card, double phase) {
  const auto nv12 = card.Render(phase);
  return {nv12.begin(), nv12.end()};
}

std::uint8_t Luma(const std::vector<std::uint8_t>& nv12, std::uint32_t x, std::uint32_t y) {
  return nv12[std::size_t{y} * kWidth + x];
}

struct BlendCase {
  std::uint32_t from;
  std::uint32_t to;
  double t;
  std::uint32_t expected;
};

TEST(HoldingCardTest, BlendColorMovesEachByteAndRounds) {
  const BlendCase cases[] = {
      {0x001A1214, 0x002E1F24, 0.0, 0x001A1214},   // background at t = 0
      {0x001A1214, 0x002E1F24, 1.0, 0x002E1F24},   // band peak at t = 1
      {0x00000000, 0x00FFFFFF, 0.5, 0x00808080},   // 127.5 rounds up
      {0x000000FF, 0x00000000, 0.5, 0x00000080},   // downwards: 127.5 + 0.5
      {0x00000000, 0x000000FF, 0.25, 0x00000040},  // 63.75 to nearest
      {0x00000000, 0x00010203, 0.5, 0x00010102},   // each byte on its own: 0.5, 1.0, 1.5
      {0x00102030, 0x00102030, 0.7, 0x00102030},   // equal colours stay
      {0xFF000000, 0x00000000, 0.0, 0x00000000},   // the top byte is not a colour
      {0x003D2B30, 0x00FACFD6, 1.0 / 1728, 0x003D2B30},  // dot one twelfth ahead, (1/12)^3
  };
  for (const BlendCase& c : cases) {
    EXPECT_EQ(HoldingCard::BlendColor(c.from, c.to, c.t), c.expected)
        << std::hex << c.from << " -> " << c.to << " at " << c.t;
  }
}

TEST(HoldingCardTest, EaseRisesToOneAtHalfAndBack) {
  const std::pair<double, double> cases[] = {{0.0, 0.0}, {0.25, 0.5}, {0.5, 1.0}, {0.75, 0.5}, {1.0, 0.0}};
  for (const auto& [x, expected] : cases) EXPECT_NEAR(HoldingCard::Ease(x), expected, 1e-12) << x;
}

TEST(HoldingCardTest, OneCycleEndsWhereItBegins) {
  HoldingCard card(kWidth, kHeight, "Waiting to be let in");
  const auto start = Frame(card, 0.0);
  EXPECT_EQ(start.size(), std::size_t{kWidth} * kHeight * 3 / 2);
  EXPECT_TRUE(start == Frame(card, 1.0));
  EXPECT_TRUE(start == Frame(card, -1.0));  // only the fraction counts, also below zero
  EXPECT_FALSE(start == Frame(card, 0.5));
}

TEST(HoldingCardTest, BandSitsAlikeAtQuarterAndThreeQuartersWhileTheRingDiffers) {
  HoldingCard card(kWidth, kHeight, "Waiting to be let in");
  const auto quarter = Frame(card, 0.25);
  const auto three_quarters = Frame(card, 0.75);
  // Rows above the ring hold only the band and the background.
  const auto strip_end = quarter.begin() + std::ptrdiff_t{kWidth} * 140;
  EXPECT_TRUE(std::equal(quarter.begin(), strip_end, three_quarters.begin()));
  // The band is there: its centre column is brighter than the far edge.
  EXPECT_GT(Luma(quarter, kWidth / 2, 50), Luma(quarter, 0, 50));
  EXPECT_FALSE(quarter == three_quarters);
}

TEST(HoldingCardTest, TopDotIsBrightestAtTheStartOfTheCycle) {
  HoldingCard card(kWidth, kHeight, "");
  const auto start = Frame(card, 0.0);
  // Dot 0 at (640, 164); dot 1 at (680, 175), a twelfth of a cycle ahead.
  EXPECT_GT(Luma(start, 640, 164), Luma(start, 680, 175) + 50);
  // A quarter later dot 3 at (720, 244) has the light.
  const auto quarter = Frame(card, 0.25);
  EXPECT_GT(Luma(quarter, 720, 244), Luma(quarter, 640, 164) + 50);
}

TEST(HoldingCardTest, TextThatIsNotUtf8DrawsNothing) {
  HoldingCard blank(kWidth, kHeight, "");
  HoldingCard broken(kWidth, kHeight, "Waiting \xC3\x28 to be let in");
  HoldingCard with_nul(kWidth, kHeight, std::string("Waiting\0in", 10));
  HoldingCard text(kWidth, kHeight, "Waiting to be let in");
  const auto expected = Frame(blank, 0.4);
  EXPECT_TRUE(Frame(broken, 0.4) == expected);
  EXPECT_TRUE(Frame(with_nul, 0.4) == expected);
  EXPECT_FALSE(Frame(text, 0.4) == expected);  // fonts are there and text shows
}

TEST(HoldingCardTest, OddWidthFailsToConvert) {
  HoldingCard card(1279, kHeight, "odd");
  EXPECT_THROW(card.Render(0.0), Error);
}

TEST(HoldingCardTest, SizeTheDrawingLibraryRefusesFailsTheCheck) {
  const auto expected =
      EndsWith("check failed: bitmap_ != nullptr && bits != nullptr - could not create the holding card");
  EXPECT_THAT(ErrorText([] { HoldingCard card(40000, 16, "wide"); }), expected);
  EXPECT_THAT(ErrorText([] { HoldingCard card(kWidth, 0, "flat"); }), expected);
}

TEST(HoldingCardTest, SmallCardStillDraws) {
  HoldingCard card(320, 180, "Waiting to be let in");
  EXPECT_EQ(card.Render(0.1).size(), std::size_t{320} * 180 * 3 / 2);
}

// Leaves build/<flavour>/holding_card.png behind for people to look at.
TEST(HoldingCardTest, SavesOneFrameAsPng) {
  HoldingCard card(kWidth, kHeight, "Waiting to be let in");
  const auto nv12 = card.Render(0.6);
  test::TempDir dir;
  test::WriteBytes(dir / "card.nv12", {test::Bytes(nv12.begin(), nv12.end())});
  const std::filesystem::path png = std::filesystem::path(LOMUND_TEST_BINARY_DIR) / "holding_card.png";
  const auto result = test::RunFfmpeg({"-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1280x720", "-i",
                                       (dir / "card.nv12").string(), "-frames:v", "1", "-y", png.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

}  // namespace
}  // namespace lomund::session
