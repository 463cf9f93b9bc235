/*
 * Provides the real clock and a manual clock for tests. PreciseSleeper waits on a waitable timer
 * until 1 ms before the deadline, then spins with a CPU pause hint until the steady clock reaches
 * it. SystemClock reads the real clocks and sleeps through a PreciseSleeper.
 */
#include "lomund/clock.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lomund {
namespace {

// The spin covers this last stretch, so a timer that wakes late still leaves the deadline met.
constexpr std::int64_t kTimerMarginNs = 1'000'000;  // the timer wakes 1 ms early

inline void PauseHint() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class SystemClock final : public IClock {
 public:
  SteadyTimePoint Now() override { return SteadyClock::now(); }
  SystemTimePoint SystemNow() override {
    return std::chrono::time_point_cast<SystemTicks>(std::chrono::system_clock::now());
  }
  void SleepUntil(SteadyTimePoint deadline) override { sleeper_.SleepUntil(deadline); }

 private:
  PreciseSleeper sleeper_;
};

}  // namespace

PreciseSleeper::PreciseSleeper() : PreciseSleeper(platform::CreateWaitableTimer) {}

// A high-resolution timer is tried first, then an ordinary one. If both are null, SleepUntil spins
// for the whole wait.
PreciseSleeper::PreciseSleeper(const TimerFactory& make_timer) {
  timer_ = make_timer(true);
  high_resolution_ = timer_ != nullptr;
  if (timer_ == nullptr) timer_ = make_timer(false);
}

PreciseSleeper::PreciseSleeper(PreciseSleeper&& other) noexcept
    : timer_(std::move(other.timer_)), high_resolution_(other.high_resolution_) {
  other.high_resolution_ = false;
}

PreciseSleeper& PreciseSleeper::operator=(PreciseSleeper&& other) noexcept {
  if (this != &other) {
    timer_ = std::move(other.timer_);
    high_resolution_ = other.high_resolution_;
    other.high_resolution_ = false;
  }
  return *this;
}

PreciseSleeper::~PreciseSleeper() = default;

void PreciseSleeper::SleepUntil(SteadyTimePoint deadline) {
  if (timer_ != nullptr) {
    const std::int64_t remaining = std::chrono::nanoseconds(deadline - SteadyClock::now()).count();
    if (remaining >= kTimerMarginNs) {
      // Converted to 100 ns units: 5 ms left gives (5,000,000 − 1,000,000) / 100 = 40,000. If due
      // is 0 or SetRelative fails, the spin does all the waiting.
      const std::int64_t due = (remaining - kTimerMarginNs) / 100;
      if (due != 0 && timer_->SetRelative(due)) timer_->Wait();
    }
  }
  while (SteadyClock::now() < deadline) PauseHint();
}

ManualClock::ManualClock(SteadyTimePoint start) : steady_(start) {}

void ManualClock::Advance(std::chrono::nanoseconds duration) {
  steady_ += duration;
  // Truncates to 100 ns: 250 ns adds 2 ticks, so many tiny advances leave system time behind
  // steady time.
  system_ += SystemTicks(duration.count() / 100);
}

SteadyTimePoint ManualClock::Now() { return steady_; }
SystemTimePoint ManualClock::SystemNow() { return system_; }

// A past deadline changes nothing, so time never moves backwards.
void ManualClock::SleepUntil(SteadyTimePoint deadline) {
  if (deadline > steady_) Advance(deadline - steady_);
}

std::unique_ptr<IClock> MakeSystemClock() { return std::make_unique<SystemClock>(); }

}  // namespace lomund
