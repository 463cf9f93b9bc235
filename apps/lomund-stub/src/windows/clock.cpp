// The Windows stub's clock.
#include <windows.h>

#include "system.h"

TimeOfDay LocalTimeOfDay() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  return {now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}
