#pragma once
// Clocks and the precise sleeper that paces the encode loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ratio>

#include "lomund/platform/sys/waitable_timer.h"
#include "lomund/ticks.h"

namespace lomund {

using SteadyClock = std::chrono::steady_clock;
using SteadyTimePoint = SteadyClock::time_point;
// The system clock in 100 ns units since 1970.
using SystemTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using SystemTimePoint = std::chrono::time_point<std::chrono::system_clock, SystemTicks>;

// A steady-clock instant in 100 ns units, as capture times are kept.
inline std::int64_t Steady100ns(SteadyTimePoint at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() / 100;
}
inline std::int64_t SteadyNow100ns() { return Steady100ns(SteadyClock::now()); }

// How long `samples` last at `rate` per second, in 100 ns units, rounded as
// every media time is (DivideRounded).
inline std::int64_t SamplesTo100ns(std::uint64_t samples, std::uint32_t rate) {
  return DivideRounded(static_cast<std::int64_t>(samples) * kTicksPerSecond, std::int64_t{rate});
}

// Sleeps until a steady-clock deadline: on a timer until 1 ms before it, then
// spinning. Used by one thread at a time.
class PreciseSleeper {
 public:
  // Makes a timer: high-resolution first, else a plain one. Null means none.
  using TimerFactory = std::function<std::unique_ptr<platform::WaitableTimer>(bool high_resolution)>;

  PreciseSleeper();
  explicit PreciseSleeper(const TimerFactory& make_timer);
  PreciseSleeper(PreciseSleeper&&) noexcept;
  PreciseSleeper& operator=(PreciseSleeper&&) noexcept;
  ~PreciseSleeper();

  void SleepUntil(SteadyTimePoint deadline);

  bool has_timer() const noexcept { return timer_ != nullptr; }
  bool high_resolution() const noexcept { return high_resolution_; }

 private:
  std::unique_ptr<platform::WaitableTimer> timer_;
  bool high_resolution_ = false;
};

class IClock {
 public:
  virtual ~IClock() = default;
  virtual SteadyTimePoint Now() = 0;
  virtual SystemTimePoint SystemNow() = 0;
  virtual void SleepUntil(SteadyTimePoint deadline) = 0;
};

// A clock that moves only when told to; for one thread.
class ManualClock final : public IClock {
 public:
  explicit ManualClock(SteadyTimePoint start);
  void Advance(std::chrono::nanoseconds duration);
  SteadyTimePoint Now() override;
  SystemTimePoint SystemNow() override;
  void SleepUntil(SteadyTimePoint deadline) override;

 private:
  SteadyTimePoint steady_;
  SystemTimePoint system_{};
};

std::unique_ptr<IClock> MakeSystemClock();

}  // namespace lomund
