// A paced connection to the private sound server of the test run: while its
// loop sleeps out a period, the loop's own timers still fire on time, and a
// caller on another thread is served at once, a request as much as the
// connection's end. The period here is far longer than any bound checked, so
// a loop that slept it out would fail each of them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "pulse_context.h"

namespace lomund::platform::audio {
namespace {

using namespace std::chrono;

constexpr auto kLongPeriod = seconds(30);
constexpr auto kGenerous = seconds(10);

// Waits, without the loop's lock, until `flag` is set or `timeout` passed.
bool WaitFor(const std::atomic<bool>& flag, milliseconds timeout) {
  const auto end = steady_clock::now() + timeout;
  while (!flag.load() && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  return flag.load();
}

// With the loop locked: sets `flag` in `after`.
void SetLater(PulseContext& pulse, milliseconds after, std::atomic<bool>& flag) {
  const pa_usec_t due = pa_rtclock_now() + static_cast<pa_usec_t>(after.count()) * PA_USEC_PER_MSEC;
  ASSERT_NE(pa_context_rttime_new(
                pulse.context(), due,
                [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
                  static_cast<std::atomic<bool>*>(user)->store(true);
                },
                &flag),
            nullptr);
}

TEST(PulsePacing, TimersRequestsAndTheEndGetThroughAPacedSleep) {
  std::unique_ptr<PulseContext> pulse;
  ASSERT_EQ(PulseContext::Connect(2000, &pulse), S_OK);
  // The first timer makes a turn of the paced loop, after which it sleeps
  // out the period; the later ones fall due in such sleeps.
  std::atomic<bool> first{false}, second{false}, third{false};
  {
    LoopLock lock(*pulse);
    pulse->Pace(kLongPeriod);
    SetLater(*pulse, milliseconds(50), first);
    SetLater(*pulse, milliseconds(250), second);
    SetLater(*pulse, milliseconds(450), third);
  }
  EXPECT_TRUE(WaitFor(third, kGenerous)) << "a timer waited for the end of the period";
  EXPECT_TRUE(first.load() && second.load());

  // The loop sleeps out its period again; a request from here is answered.
  std::this_thread::sleep_for(milliseconds(100));
  std::atomic<bool> fourth{false};
  {
    LoopLock lock(*pulse);
    bool answered = false;
    struct Reply {
      PulseContext* pulse;
      bool* answered;
    } reply{pulse.get(), &answered};
    pa_operation* info = pa_context_get_server_info(
        pulse->context(),
        [](pa_context*, const pa_server_info*, void* user) {
          auto* r = static_cast<Reply*>(user);
          *r->answered = true;
          r->pulse->Signal();
        },
        &reply);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(pulse->Finish(info, [&] { return answered; }, duration_cast<milliseconds>(kGenerous)))
        << "a request waited for the end of the period";
    // A turn of its own puts the loop back into a paced sleep.
    SetLater(*pulse, milliseconds(100), fourth);
  }
  ASSERT_TRUE(WaitFor(fourth, kGenerous));
  std::this_thread::sleep_for(milliseconds(100));
  const auto before_end = steady_clock::now();
  pulse.reset();
  EXPECT_LT(steady_clock::now() - before_end, kGenerous) << "the connection's end waited for the end of the period";
}

}  // namespace
}  // namespace lomund::platform::audio
