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
  std::thread ringer([&] {
    std::this_thread::sleep_for(20ms);
    doorbell.Ring();
  });
  EXPECT_LT(WaitTook(doorbell, 60s), 30s);
  ringer.join();
}

TEST(Doorbell, UnrungWaitEndsAtTheDeadline) {
  lomund::Doorbell doorbell;
  EXPECT_GE(WaitTook(doorbell, 30ms), 30ms);
  const Clock::time_point past = Clock::now() - 1s;
  doorbell.WaitUntil(past);  // returns at once
}

}  // namespace
