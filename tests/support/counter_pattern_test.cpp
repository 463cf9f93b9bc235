// The frame counter the helper window draws: read back from pictures, and
// refused when a picture was caught between two values.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lomund/test/counter_pattern.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/process.h"

namespace lomund::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 320;

// A luma picture with `top` in the bits row and `bottom` inverted below it,
// in video levels (16 dark, 235 bright) as a decoder gives them.
std::vector<std::uint8_t> Pattern(std::uint32_t top, std::uint32_t bottom, std::uint8_t dark = 16,
                                  std::uint8_t bright = 235) {
  const int size = CounterBlockSize(kWidth);
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(kWidth) * CounterHeight(kWidth), dark);
  for (int y = 0; y < CounterHeight(kWidth); ++y) {
    const bool row_of_bits = y < size;
    for (int x = 0; x < kWidth; ++x) {
      const int bit = x / size;
      const std::uint32_t value = row_of_bits ? top : ~bottom;
      const bool set = ((value >> (kCounterBits - 1 - bit)) & 1u) != 0;
      luma[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] = set ? bright : dark;
    }
  }
  return luma;
}

TEST(CounterPatternTest, ReadsBackEveryKindOfValue) {
  for (const std::uint32_t value : {0u, 1u, 0x8000u, 0xFFFFu, 0x5A5Au, 0x1234u}) {
    const auto luma = Pattern(value, value);
    EXPECT_EQ(ReadCounter(luma.data(), kWidth, kWidth), value) << value;
  }
  // Only the low bits are drawn.
  const auto luma = Pattern(0x12345, 0x12345);
  EXPECT_EQ(ReadCounter(luma.data(), kWidth, kWidth), 0x2345u);
}

TEST(CounterPatternTest, RefusesPicturesBetweenTwoValues) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> luma;
  };
  const std::vector<Case> cases = {
      {"rows of two values", Pattern(0x00F0, 0x00F1)},
      {"grey blocks", Pattern(0x00F0, 0x00F0, 110, 150)},
      {"blank", std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth) * CounterHeight(kWidth), 128)},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCounter(c.luma.data(), kWidth, kWidth), std::nullopt) << c.name;
  const std::vector<std::uint8_t> narrow(64 * 8, 0);
  EXPECT_EQ(ReadCounter(narrow.data(), 32, 32), std::nullopt) << "blocks too small to read";
}

// The helper window's counter grabbed off the X screen with ffmpeg: it reads
// back, and goes up between two grabs.
TEST(CounterPatternTest, TheHelperWindowDrawsAReadableCounter) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "needs the test display";
  HelperProcess window =
      HelperProcess::Helper({"--size", std::to_string(kWidth) + "x180", "--at", "40,30", "--counter", "60"});
  auto grab = [&]() -> std::optional<std::uint32_t> {
    const auto grabbed =
        RunProcess({"/usr/bin/ffmpeg", "-v", "error", "-f", "x11grab", "-video_size",
                    std::to_string(kWidth) + "x" + std::to_string(CounterHeight(kWidth)), "-i",
                    std::string(display) + "+40,30", "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", "-"});
    if (grabbed.exit_code != 0 || grabbed.out.size() != static_cast<std::size_t>(kWidth) * CounterHeight(kWidth)) {
      ADD_FAILURE() << grabbed.err;
      return std::nullopt;
    }
    return ReadCounter(reinterpret_cast<const std::uint8_t*>(grabbed.out.data()), kWidth, kWidth);
  };
  // A grab may catch the window mid-draw; a few tries find a whole value.
  auto readable = [&]() -> std::optional<std::uint32_t> {
    for (int i = 0; i < 10; ++i) {
      if (const auto value = grab()) return value;
    }
    return std::nullopt;
  };
  const auto first = readable();
  ASSERT_TRUE(first.has_value());
  std::this_thread::sleep_for(500ms);
  const auto later = readable();
  ASSERT_TRUE(later.has_value());
  EXPECT_GT(*later, *first) << "at 60 a second, half a second adds about 30";
}

}  // namespace
}  // namespace lomund::test
