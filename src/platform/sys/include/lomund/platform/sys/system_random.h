#pragma once
// Bytes from the system's random generator (getrandom(2)).

#include <cstdint>
#include <span>

namespace lomund::platform {

// Fills `bytes` completely. Returns 0, or the errno of the draw that failed
// (interrupted and short draws are retried).
int FillSystemRandom(std::span<std::uint8_t> bytes) noexcept;

}  // namespace lomund::platform
