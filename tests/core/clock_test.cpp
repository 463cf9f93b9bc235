/*
 * Tests the precise sleeper, the manual and system clocks, and the conversion of sample counts to
 * time. Most sleeper tests hand it a recording timer through its factory. That timer logs each
 * relative due time and, when waited on, sleeps exactly that long from when it was set, so a test
 * can see which part of a wait went to the timer and which was left to spinning. The remaining
 * sleeper tests use the real timer: no wait may end early, long waits must not burn the CPU, and
 * moving a sleeper hands over its one open descriptor.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lomund/clock.h"

namespace {

using namespace std::chrono_literals;
using lomund::PreciseSleeper;
using lomund::SteadyClock;

// Records what the sleeper asks of its timer.
struct TimerLog {
  // Every due time asked of SetRelative, in 100 ns units, in the order asked.
  std::vector<std::int64_t> due;
  lomund::SteadyTimePoint set_at{};  // when the last one was asked
  // How many times Wait ran.
  int waits = 0;
  // When set, SetRelative reports failure, though it still logs the due time.
  bool fail_set = false;
};

class RecordingTimer final : public lomund::platform::WaitableTimer {
 public:
  explicit RecordingTimer(TimerLog& log) : log_(log) {}
  bool SetRelative(std::int64_t due_100ns) override {
    log_.due.push_back(due_100ns);
    log_.set_at = SteadyClock::now();
    return !log_.fail_set;
  }
  bool Wait() override {
    ++log_.waits;
    // Sleeps what was asked, measured from when it was asked, as a timer
    // does; a late wake leaves the spin nothing to do.
    std::this_thread::sleep_until(log_.set_at + std::chrono::nanoseconds(log_.due.back() * 100));
    return true;
  }

 private:
  TimerLog& log_;
};

// The factory ignores whether a high-resolution timer was asked for and gives every request a
// timer writing to the same log, so the log must outlive the sleeper.
PreciseSleeper::TimerFactory Recording(TimerLog& log) {
  return [&log](bool) { return std::make_unique<RecordingTimer>(log); };
}

TEST(PreciseSleeper, TimerCoversAllButTheLastMillisecond) {
  // What is left is judged against the clock on either side of the sleeper's
  // own look at it, so a thread held up on a busy machine still passes.
  TimerLog log;
  PreciseSleeper sleeper(Recording(log));
  const auto before = SteadyClock::now();
  const auto deadline = before + 500ms;
  sleeper.SleepUntil(deadline);
  EXPECT_GE(SteadyClock::now(), deadline);
  ASSERT_EQ(log.due.size(), 1u);
  const auto in_100ns = [](auto duration) { return std::chrono::nanoseconds(duration).count() / 100; };
  // For a 500 ms deadline the timer may ask at most 499 ms, 4,990,000 units, counted from before
  // the call; the lower bound counts from when it was set, less one unit for the integer division.
  EXPECT_LE(log.due[0], in_100ns(deadline - before - 1ms));
  EXPECT_GE(log.due[0], in_100ns(deadline - log.set_at - 1ms) - 1);
  EXPECT_EQ(log.waits, 1);
}

TEST(PreciseSleeper, ShortOrPastDeadlinesOnlySpin) {
  TimerLog log;
  PreciseSleeper sleeper(Recording(log));
  // A deadline already passed and one 500 µs away both lie inside the last millisecond, so neither
  // sets the timer.
  sleeper.SleepUntil(SteadyClock::now() - 1ms);
  const auto deadline = SteadyClock::now() + 500us;
  sleeper.SleepUntil(deadline);
  EXPECT_GE(SteadyClock::now(), deadline);
  EXPECT_TRUE(log.due.empty());
}

TEST(PreciseSleeper, FailingTimerStillNeverReturnsEarly) {
  TimerLog log;
  log.fail_set = true;
  PreciseSleeper sleeper(Recording(log));
  const auto deadline = SteadyClock::now() + 5ms;
  sleeper.SleepUntil(deadline);
  EXPECT_GE(SteadyClock::now(), deadline);
  // A failed set leaves the whole wait to spinning, so Wait is never called.
  EXPECT_EQ(log.waits, 0);
}

TEST(PreciseSleeper, FallsBackToPlainTimerThenToSpinning) {
  int asked = 0;
  PreciseSleeper plain([&](bool high) -> std::unique_ptr<lomund::platform::WaitableTimer> {
    ++asked;
    return high ? nullptr : lomund::platform::CreateWaitableTimer(false);
  });
  // Two requests: the high-resolution one gets null, then a plain timer is asked for and kept.
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(plain.has_timer());
  EXPECT_FALSE(plain.high_resolution());

  // With no timer at all the sleeper still holds the deadline by spinning.
  PreciseSleeper none([](bool) { return std::unique_ptr<lomund::platform::WaitableTimer>(); });
  EXPECT_FALSE(none.has_timer());
  const auto deadline = SteadyClock::now() + 2ms;
  none.SleepUntil(deadline);
  EXPECT_GE(SteadyClock::now(), deadline);
}

// CPU time used by this thread alone, which tells a blocked wait from a spinning one.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(PreciseSleeper, RealTimerNeverReturnsEarlyAndDoesNotSpinTheWholeWait) {
  PreciseSleeper sleeper;
  ASSERT_TRUE(sleeper.high_resolution());
  for (const std::chrono::microseconds ahead : {100us, 1'000us, 3'000us, 16'600us, 40'000us}) {
    const auto cpu_before = ThreadCpuTime();
    const auto deadline = SteadyClock::now() + ahead;
    sleeper.SleepUntil(deadline);
    const auto woke = SteadyClock::now();
    const auto cpu = ThreadCpuTime() - cpu_before;
    EXPECT_GE(woke, deadline);
    // Only waits of 16 ms and up must use under half their length on the CPU; shorter ones may
    // spin most of the way.
    if (ahead >= 16ms) {
      EXPECT_LT(cpu, ahead / 2) << "slept " << ahead.count() << "us on the CPU";
    }
  }
}

// Counts entries in /proc/self/fd, which include the listing's own handle and the dot entries;
// only differences between two counts are used.
int OpenFds() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST(PreciseSleeper, MovingHandsOverTheTimer) {
  const int before = OpenFds();
  {
    PreciseSleeper a;
    // Each sleeper that has a timer holds one descriptor.
    EXPECT_EQ(OpenFds(), before + 1);
    PreciseSleeper b(std::move(a));
    EXPECT_FALSE(a.has_timer());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(b.has_timer());
    PreciseSleeper c;
    c = std::move(b);  // c's own timer is closed
    // After both moves, only c still has an open timer.
    EXPECT_EQ(OpenFds(), before + 1);
  }
  EXPECT_EQ(OpenFds(), before);
}

TEST(ManualClock, MovesOnlyWhenTold) {
  lomund::ManualClock clock(lomund::SteadyTimePoint{});
  clock.Advance(250ns);
  EXPECT_EQ(clock.Now().time_since_epoch(), 250ns);
  // The expected counts match whole 100 ns units cut down: 250 ns gives 2 and 1250 ns gives 12,
  // and stepping back 50 ns to 1200 ns still gives 12.
  EXPECT_EQ(clock.SystemNow().time_since_epoch().count(), 2);
  // Sleeping until a time already passed leaves the clock where it is; sleeping until a later time
  // moves it there.
  clock.SleepUntil(lomund::SteadyTimePoint{} + 100ns);
  EXPECT_EQ(clock.Now().time_since_epoch(), 250ns);
  clock.SleepUntil(lomund::SteadyTimePoint{} + 1'250ns);
  EXPECT_EQ(clock.Now().time_since_epoch(), 1'250ns);
  EXPECT_EQ(clock.SystemNow().time_since_epoch().count(), 12);
  clock.Advance(-50ns);
  EXPECT_EQ(clock.SystemNow().time_since_epoch().count(), 12);
}

TEST(SystemClock, FollowsTheRealClocks) {
  auto clock = lomund::MakeSystemClock();
  const auto before = SteadyClock::now();
  clock->SleepUntil(before + 2ms);
  EXPECT_GE(clock->Now(), before + 2ms);
  const auto system = std::chrono::time_point_cast<lomund::SystemTicks>(std::chrono::system_clock::now());
  // SystemNow must be within a second of the real system clock, in the same ticks.
  EXPECT_LT(std::chrono::abs(clock->SystemNow() - system), std::chrono::seconds(1));
}

// Sample counts become 100 ns by the rule every media time follows: the
// nearest unit, halves up.
TEST(SamplesTo100ns, RoundsToTheNearestUnitHalvesUp) {
  // At ten million units a second, 1024 samples at 44,100 Hz come to 232,199.55 units and round to
  // 232,200; six hours at 48,000 Hz is 1,036,800,000 samples.
  const struct {
    std::uint64_t samples;
    std::uint32_t rate;
    std::int64_t ticks;
  } cases[] = {
      {0, 48'000, 0},
      {480, 48'000, 100'000},
      {1024, 48'000, 213'333},      // 213333.33
      {1024, 44'100, 232'200},      // 232199.55: rounded, not cut
      {1, 44'100, 227},             // 226.76
      {1, 64'000, 156},             // 156.25
      {2, 64'000, 313},             // 312.5: the half goes up
      {1, 20'000'000, 1},           // 0.5
      {48'000ull * 3600 * 6, 48'000, 216'000'000'000},  // six hours
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lomund::SamplesTo100ns(c.samples, c.rate), c.ticks) << c.samples << " at " << c.rate;
  }
}

}  // namespace
