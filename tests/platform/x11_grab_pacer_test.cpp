// When the capture thread grabs after damage: in step with a window drawing
// at about the pace, never more often than the pace on average.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "grab_pacer.h"

namespace lomund::platform::x11 {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr microseconds kInterval(16'667);

// The grab times (µs) when damage is reported at `damages` (µs) and each
// report is grabbed once the pacer allows.
std::vector<std::int64_t> Grabs(const std::vector<std::int64_t>& damages) {
  GrabPacer pacer(kInterval);
  const GrabPacer::TimePoint start = GrabPacer::TimePoint{} + 1000s;
  std::vector<std::int64_t> grabs;
  for (const std::int64_t damage : damages) {
    const auto at = std::max(start + microseconds(damage), pacer.Earliest());
    pacer.Grabbed(at);
    grabs.push_back(std::chrono::duration_cast<microseconds>(at - start).count());
  }
  return grabs;
}

TEST(GrabPacer, GrabsDamageInStepWithADrawingPace) {
  struct Row {
    const char* name;
    std::vector<std::int64_t> damages;
    std::vector<std::int64_t> grabs;
  };
  const Row rows[] = {
      // A window drawing at 60/s with a little jitter: each drawing is
      // grabbed as it is reported, though some come under an interval apart.
      {"jittered 60/s", {0, 16'000, 33'000, 49'000, 66'000, 83'000}, {0, 16'000, 33'000, 49'000, 66'000, 83'000}},
      // Damage half-way through an interval after a slow one is grabbed at once.
      {"mid-interval after a late one", {0, 20'000, 29'000}, {0, 20'000, 29'000}},
      // After a pause the first damage is grabbed at once, the next no
      // sooner than half an interval later.
      {"after a pause", {0, 1'000'000, 1'001'000}, {0, 1'000'000, 1'008'333}},
      // Damage all the time: one grab per interval.
      {"constant damage", {0, 1'000, 2'000, 3'000, 4'000}, {0, 8'333, 25'000, 41'667, 58'334}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Grabs(row.damages), row.grabs);
  }
}

TEST(GrabPacer, NeverGrabsOftenerThanThePaceOverASecond) {
  // A window drawing at 1000/s, jittered.
  std::vector<std::int64_t> damages;
  for (std::int64_t t = 0; t < 1'000'000; t += 1'000 + (t / 1'000) % 7 * 100) damages.push_back(t);
  const std::vector<std::int64_t> grabs = Grabs(damages);
  int in_first_second = 0;
  for (const std::int64_t grab : grabs) in_first_second += grab < 1'000'000 ? 1 : 0;
  EXPECT_LE(in_first_second, 61);
  EXPECT_GE(in_first_second, 59);
}

}  // namespace
}  // namespace lomund::platform::x11
