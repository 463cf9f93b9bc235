// Keyframe requests of one share on a clock the test moves: the first is
// served at once, the rest of an interval wait for its end and are served
// once, and floods force no more than one keyframe per interval.

#include "lomund/session/keyframe_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "lomund/clock.h"

namespace lomund::session {
namespace {

using std::chrono::milliseconds;

class KeyframeLimiterTest : public testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(SteadyTimePoint(std::chrono::seconds(1)));
  int forced_ = 0;
  KeyframeLimiter limiter_{[this] { ++forced_; }, clock_};
};

enum class Call { Request, Poll };

struct Step {
  std::int64_t at_ms;  // after the start
  Call call;
  int forced;  // keyframes forced so far
};

TEST_F(KeyframeLimiterTest, FirstAtOnceTheRestAtTheIntervalsEnd) {
  const std::vector<Step> steps = {
      {0, Call::Request, 1},     // served at once
      {100, Call::Request, 1},   // kept
      {200, Call::Request, 1},   // one kept for any number
      {499, Call::Poll, 1},      // the interval has not passed
      {500, Call::Poll, 2},      // served at its end
      {600, Call::Poll, 2},      // nothing kept any more
      {700, Call::Request, 2},   // kept: the last was forced at 500
      {1000, Call::Request, 3},  // at once, and it serves the kept one too
      {1600, Call::Poll, 3},
      {2000, Call::Poll, 3},     // nothing asked, nothing forced
      {2000, Call::Request, 4},
  };
  const SteadyTimePoint start = clock_->Now();
  for (const Step& step : steps) {
    clock_->Advance(start + milliseconds(step.at_ms) - clock_->Now());
    if (step.call == Call::Request) {
      limiter_.Request();
    } else {
      limiter_.Poll();
    }
    EXPECT_EQ(forced_, step.forced) << "at " << step.at_ms << " ms";
  }
}

TEST_F(KeyframeLimiterTest, AFloodForcesAtMostTwoASecond) {
  // 1,000 requests a second for 10 s, polled every 500 ms as the share is.
  for (int ms = 0; ms < 10'000; ++ms) {
    clock_->Advance(milliseconds(1));
    limiter_.Request();
    if (ms % 500 == 0) limiter_.Poll();
  }
  EXPECT_LE(forced_, 21);
  EXPECT_GE(forced_, 19);  // while someone keeps asking, keyframes keep coming
}

}  // namespace
}  // namespace lomund::session
