// When the capture thread grabs a window that draws: once per frame, each
// grab near the time of the frame it becomes, and a change after a quiet
// spell at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "grab_pacer.h"

namespace lomund::platform::x11 {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr std::int64_t kIntervalUs = 33'333;  // 30 frames a second
constexpr std::int64_t kStepUs = 100;
constexpr microseconds kLateWakeUs(1'000);

// The grab times (µs) of a capture thread that follows Damage as the frame
// pool does, for a window drawing at `draws` (µs, rising): Damage reports
// the first drawing after it was cleared (at each grab, and when the thread
// listens for the next change), and the thread grabs once the pacer says.
std::vector<std::int64_t> Grabs(const std::vector<std::int64_t>& draws, std::int64_t until) {
  GrabPacer pacer{microseconds(kIntervalUs)};
  const GrabPacer::TimePoint start = GrabPacer::TimePoint{} + 1000s;
  const auto at = [&](std::int64_t us) { return start + microseconds(us); };
  bool cleared = true;  // Damage reports the next drawing
  bool damaged = false;
  bool listened = false;
  GrabPacer::TimePoint first_seen{};
  GrabPacer::TimePoint last_seen{};
  std::vector<std::int64_t> grabs;
  auto next_draw = draws.begin();
  for (std::int64_t now = 0; now <= until; now += kStepUs) {
    for (; next_draw != draws.end() && *next_draw <= now; ++next_draw) {
      if (!cleared) continue;
      cleared = false;
      last_seen = at(now);
      if (!damaged) first_seen = last_seen;
      damaged = true;
    }
    if (!damaged) continue;
    // The thread wakes to listen up to a millisecond late, as poll's
    // millisecond time-outs let it.
    if (!listened && pacer.KeepsChanging(first_seen) && at(now) >= pacer.ListenFrom() + kLateWakeUs) {
      listened = true;
      cleared = true;
    }
    if (at(now) < pacer.GrabAt(first_seen, last_seen)) continue;
    pacer.Grabbed(at(now));
    pacer.Delivered(at(now));
    grabs.push_back(now);
    damaged = false;
    listened = false;
    cleared = true;
  }
  return grabs;
}

std::vector<std::int64_t> Every(std::int64_t from, std::int64_t step, std::int64_t to) {
  std::vector<std::int64_t> times;
  for (std::int64_t t = from; t < to; t += step) times.push_back(t);
  return times;
}

std::string Show(const std::vector<std::int64_t>& grabs) {
  std::string text;
  for (const std::int64_t grab : grabs) text += std::to_string(grab) + " ";
  return text;
}

// Frame k's time, the first grab being frame 0's.
std::int64_t FrameTime(std::int64_t first, std::int64_t k) { return first + k * kIntervalUs; }

TEST(GrabPacer, APictureThatKeepsChangingIsGrabbedNearEachFramesTime) {
  // Each grab comes at the first drawing within a quarter frame of its
  // frame's time, else a quarter frame after it.
  struct Row {
    const char* name;
    std::int64_t draw_every_us;
    std::int64_t earliest_us;  // from its frame's time
    std::int64_t latest_us;
  };
  constexpr std::int64_t kQuarter = kIntervalUs / 4;
  const Row rows[] = {
      {"drawn every millisecond", 1'000, -kQuarter, -kQuarter + 1'000 + kStepUs},
      {"drawn 60 times a second", 16'667, -kQuarter, kQuarter + kStepUs},
      {"drawn 45 times a second", 22'222, -kQuarter, kQuarter + kStepUs},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::int64_t> grabs = Grabs(Every(0, row.draw_every_us, 1'000'000), 1'000'000);
    ASSERT_GE(grabs.size(), 29u) << Show(grabs);
    for (std::size_t k = 1; k < grabs.size(); ++k) {
      const std::int64_t frame = FrameTime(grabs[0], static_cast<std::int64_t>(k));
      EXPECT_GE(grabs[k], frame + row.earliest_us) << "grab " << k << ": " << Show(grabs);
      EXPECT_LE(grabs[k], frame + row.latest_us) << "grab " << k << ": " << Show(grabs);
    }
  }
}

TEST(GrabPacer, AWindowDrawing60TimesASecondIsGrabbedJustAfterItDraws) {
  // Whatever the drawings' phase against the frames, one of them lies within
  // a quarter frame of each frame's time (half a frame apart at 30 frames
  // a second): each grab comes as that one is reported, or as the quarter
  // begins when it was drawn just before, and never a drawing later. Phases
  // where a drawing comes as the quarter begins, while the thread is still
  // waking to listen, are among them.
  const auto most_behind = std::chrono::duration_cast<microseconds>(GrabPacer::kLateWake).count() + kStepUs;
  for (std::int64_t phase = 0; phase < 16'667; phase += 250) {
    SCOPED_TRACE(phase);
    std::vector<std::int64_t> draws = {0};
    for (const std::int64_t t : Every(phase + 16'667, 16'667, 1'000'000)) draws.push_back(t);
    const std::vector<std::int64_t> grabs = Grabs(draws, 1'000'000);
    ASSERT_GE(grabs.size(), 29u) << Show(grabs);
    for (std::size_t k = 1; k < grabs.size(); ++k) {
      const auto drawn = std::upper_bound(draws.begin(), draws.end(), grabs[k]) - 1;
      EXPECT_LE(grabs[k] - *drawn, most_behind) << "grab " << k << ": " << Show(grabs);
    }
  }
}

TEST(GrabPacer, ADrawingAtTheFrameRateOrSlowerIsGrabbedAsItIsReported) {
  struct Row {
    const char* name;
    std::vector<std::int64_t> draws;
  };
  const Row rows[] = {
      {"30 a second, a third of a frame off the first", Every(0, kIntervalUs, 300'000)},
      {"20 a second", Every(0, 50'000, 500'000)},
      {"a change after a quiet spell, off the frames' times", {0, 1'010'000, 2'517'000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::int64_t> draws = row.draws;
    for (std::size_t i = 1; i < draws.size(); ++i) draws[i] += kIntervalUs / 3;
    const std::vector<std::int64_t> grabs = Grabs(draws, draws.back() + 100'000);
    std::vector<std::int64_t> expected;
    for (const std::int64_t draw : draws) expected.push_back((draw + kStepUs - 1) / kStepUs * kStepUs);
    EXPECT_EQ(grabs, expected);
  }
}

TEST(GrabPacer, AChangeRightAfterAGrabWithNothingAfterItIsGrabbedAQuarterFrameLate) {
  // The change looks like the start of a picture that keeps changing; no
  // further change comes, so it is grabbed a quarter frame after its frame's
  // time, still in that frame.
  const std::vector<std::int64_t> grabs = Grabs({0, 1'000}, 200'000);
  ASSERT_EQ(grabs.size(), 2u) << Show(grabs);
  EXPECT_EQ(grabs[1], (kIntervalUs + kIntervalUs / 4 + kStepUs - 1) / kStepUs * kStepUs);
}

TEST(GrabPacer, AChangeAfterAQuietSpellThatKeepsChangingReturnsToTheFramesTimes) {
  // A pause, a first change off the frames' times grabbed at once, then
  // drawing every millisecond: the grabs after it are a quarter frame before
  // the frames' times set by the first grab, at the first drawing listened for.
  std::vector<std::int64_t> draws = {0};
  for (const std::int64_t t : Every(1'010'000, 1'000, 1'500'000)) draws.push_back(t);
  const std::vector<std::int64_t> grabs = Grabs(draws, 1'500'000);
  ASSERT_GE(grabs.size(), 10u) << Show(grabs);
  EXPECT_EQ(grabs[1], 1'010'000);
  for (std::size_t i = 2; i < grabs.size(); ++i) {
    const std::int64_t since_first = grabs[i] - grabs[0];
    const std::int64_t off_frame = (since_first + kIntervalUs / 4) % kIntervalUs;
    EXPECT_LE(off_frame, 1'000 + kStepUs) << "grab " << i << ": " << Show(grabs);
  }
}

TEST(GrabPacer, NeverGrabsOftenerThanThePaceOverASecond) {
  // A window drawing at 1000/s, jittered.
  std::vector<std::int64_t> draws;
  for (std::int64_t t = 0; t < 2'000'000; t += 1'000 + (t / 1'000) % 7 * 100) draws.push_back(t);
  const std::vector<std::int64_t> grabs = Grabs(draws, 2'000'000);
  int in_a_second = 0;
  for (const std::int64_t grab : grabs) in_a_second += grab >= 500'000 && grab < 1'500'000 ? 1 : 0;
  EXPECT_LE(in_a_second, 31);
  EXPECT_GE(in_a_second, 29);
}

}  // namespace
}  // namespace lomund::platform::x11
