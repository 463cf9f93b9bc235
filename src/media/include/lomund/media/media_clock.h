#pragma once
// Media time: the 100 ns units every capture and presentation time is kept
// in, and the RTP clocks the tracks count in. Every conversion between them
// rounds as DivideRounded does: to the nearest unit, halves away from zero.

#include <cstdint>
#include <optional>

#include "lomund/rtp_wire.h"
#include "lomund/ticks.h"

namespace lomund::media {

using lomund::kTicksPerSecond;
using lomund::kVideoClockRate;

// `ticks` (100 ns) in units of a `rate` Hz clock. Exact while |ticks x rate|
// fits 64 bits: days of media at any audio rate.
std::int64_t TicksToRtpUnits(std::int64_t ticks, std::uint32_t rate);

// `base` moved by `units` on a 32-bit RTP clock, wrapping either way.
std::uint32_t AdvanceRtpTime(std::uint32_t base, std::int64_t units);

// `units` of a `rate` Hz clock in 100 ns. Exact while |units| x 10^7 fits 64
// bits: any difference of two 32-bit RTP times.
std::int64_t RtpUnitsToTicks(std::int64_t units, std::uint32_t rate);

// The same for a count of units that may be as large as a sender makes it
// (an RTP time extended across any number of wraps): none when `rate` is 0
// or the time does not fit a signed 64-bit count of 100 ns.
std::optional<std::int64_t> UnwrappedRtpUnitsToTicks(std::uint64_t units, std::uint32_t rate);

}  // namespace lomund::media
