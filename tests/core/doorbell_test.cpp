#include "lomund/doorbell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a wait with the given deadline took.
Clock::duration WaitTook(lomund::Doorbell& doorbell, Clock::duration deadline) {
  const Clock::time_point start = Clock::now();
  doorbell.WaitUntil(start + deadline);
  return Clock::now() - start;
}

// How long a wait with the given deadline took while another thread rang
// 20 ms into it.
Clock::duration WaitTookRungMeanwhile(lomund::Doorbell& doorbell, Clock::duration deadline) {
  std::thread ringer([&] {
    std::this_thread::sleep_for(20ms);
    doorbell.Ring();
  });
  const Clock::duration took = WaitTook(doorbell, deadline);
  ringer.join();
  return took;
}

TEST(Doorbell, RingBeforeTheWaitIsKeptForIt) {
  lomund::Doorbell doorbell;
  doorbell.Ring();
  doorbell.Ring();
  EXPECT_LT(WaitTook(doorbell, 60s), 30s);
  // Both rings were taken by that one wait.
  EXPECT_GE(WaitTook(doorbell, 50ms), 50ms);
}

TEST(Doorbell, RingWakesTheWaiter) {
  lomund::Doorbell doorbell;
  EXPECT_LT(WaitTookRungMeanwhile(doorbell, 60s), 30s);
}

TEST(Doorbell, UnrungWaitEndsAtTheDeadline) {
  lomund::Doorbell doorbell;
  EXPECT_GE(WaitTook(doorbell, 30ms), 30ms);
  const Clock::time_point past = Clock::now() - 1s;
  doorbell.WaitUntil(past);  // returns at once
}

TEST(Doorbell, RingByEndsTheWaitAtTheDueTime) {
  // Judged against the due time itself: the wait starts a moment after it
  // was given, longer on a busy machine.
  lomund::Doorbell doorbell;
  const Clock::time_point due = Clock::now() + 50ms;
  doorbell.RingBy(due);
  const Clock::duration took = WaitTook(doorbell, 60s);
  EXPECT_GE(Clock::now(), due);
  EXPECT_LT(took, 30s);
}

// The earliest due time counts, and a ring ends the wait before any.
TEST(Doorbell, EarliestDueTimeOrRingEndsTheWait) {
  lomund::Doorbell doorbell;
  doorbell.RingBy(Clock::now() + 50ms);
  doorbell.RingBy(Clock::now() + 40s);
  EXPECT_LT(WaitTook(doorbell, 60s), 30s);

  doorbell.RingBy(Clock::now() + 40s);
  doorbell.RingBy(Clock::now() + 50ms);
  EXPECT_LT(WaitTook(doorbell, 60s), 30s);

  doorbell.RingBy(Clock::now() + 40s);
  EXPECT_LT(WaitTookRungMeanwhile(doorbell, 60s), 30s);
}

// A wait takes every due time given before it ended, passed or not: the
// next wait runs to its own deadline.
TEST(Doorbell, WaitTakesTheDueTimesGivenBeforeIt) {
  lomund::Doorbell doorbell;
  doorbell.RingBy(Clock::now() + 100ms);
  doorbell.Ring();
  EXPECT_LT(WaitTook(doorbell, 60s), 30s);
  EXPECT_GE(WaitTook(doorbell, 300ms), 300ms);

  doorbell.RingBy(Clock::now());
  std::this_thread::sleep_for(20ms);
  EXPECT_LT(WaitTook(doorbell, 60s), 30s);
  EXPECT_GE(WaitTook(doorbell, 100ms), 100ms);
}

// A consumer that looks without waiting takes the due times itself.
TEST(Doorbell, TakenDueTimesEndNoWait) {
  lomund::Doorbell doorbell;
  doorbell.RingBy(Clock::now() + 50ms);
  doorbell.RingBy(Clock::now());
  doorbell.TakeDueTimes();
  EXPECT_GE(WaitTook(doorbell, 300ms), 300ms);
}

}  // namespace
