// The native stub's clock.
#include <time.h>

#include "system.h"

TimeOfDay LocalTimeOfDay() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  // Milliseconds come from the nanoseconds, so 123456789 ns gives 123.
  return {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000)};
}
