// When a watch nobody plays ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lomund/session/idle_timer.h"

namespace lomund::session {
namespace {

// Nanoseconds, the unit every poll time and Update's clock argument use.
constexpr std::int64_t kSecond = 1'000'000'000;
// Polls are given relative to kStart, so each timer runs on an absolute clock that does not begin
// at zero.
constexpr std::int64_t kStart = 1000 * kSecond;

// One Update call: the time, the player count then, and whether that call should report the
// watch's end.
struct Poll {
  std::int64_t at;  // ns after kStart
  std::uint64_t players;
  bool ends;
  bool waiting = false;  // the viewer still waits to be let in
};

struct Case {
  const char* name;
  std::vector<Poll> polls;
};

TEST(IdleTimerTest, EndsAfterTheGraceOrAfterThirtySecondsUnseenOnceLetIn) {
  const Case cases[] = {
      {"never seen, 29.5 s", {{0, 0, false}, {29 * kSecond + kSecond / 2, 0, false}}},
      {"never seen, 30 s", {{0, 0, false}, {30 * kSecond, 0, true}}},
      {"seen then idle 5.9 s", {{0, 1, false}, {kSecond, 0, false}, {kSecond + 5'900'000'000, 0, false}}},
      {"seen then idle 6 s", {{0, 1, false}, {kSecond, 0, false}, {7 * kSecond, 0, true}}},
      {"a returning player resets",
       {{0, 1, false}, {kSecond, 0, false}, {6 * kSecond, 2, false}, {7 * kSecond, 0, false},
        {12 * kSecond, 0, false}, {13 * kSecond, 0, true}}},
      {"a player after a long unseen wait", {{0, 0, false}, {29 * kSecond, 1, false}, {30 * kSecond, 0, false},
                                             {35 * kSecond, 0, false}, {36 * kSecond, 0, true}}},
      {"waiting to be let in, 60 s", {{0, 0, false, true}, {60 * kSecond, 0, false, true}}},
      {"let in after a long wait, then unseen",
       {{0, 0, false, true}, {60 * kSecond, 0, false, true}, {61 * kSecond, 0, false}, {90 * kSecond, 0, false},
        {91 * kSecond, 0, true}}},
      {"a player gone while still waiting",
       {{0, 1, false, true}, {kSecond, 0, false, true}, {7 * kSecond, 0, true, true}}},
  };
  for (const Case& c : cases) {
    // A fresh timer per case, since each case's later results depend on the polls before it.
    IdleTimer timer;
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      const Poll& poll = c.polls[i];
      // The last argument is the grace in seconds: in "seen then idle 6 s" players drop to 0 at 1
      // s and the end comes at 7 s. A viewer never seen gets 30 s, counted from being let in: 61 s
      // + 30 s = 91 s.
      EXPECT_EQ(timer.Update(poll.players, poll.waiting, kStart + poll.at, 6), poll.ends) << c.name << ", poll " << i;
    }
  }
}

}  // namespace
}  // namespace lomund::session
