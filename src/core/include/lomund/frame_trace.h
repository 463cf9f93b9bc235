#pragma once
// Marks a shared picture's way from the screen to the player, hop by hop,
// for a benchmark that times each hop. Nothing is recorded unless a sink is
// set; a mark then costs one relaxed atomic load.

#include <atomic>
#include <cstdint>

namespace lomund::frame_trace {

enum class Hop : std::uint8_t {
  kDamaged,        // the capture thread saw a damage report (frame 0)
  kGrabbed,        // a picture was grabbed (frame: its capture time)
  kInSlot,         // the capture source put it in its slot (frame: its capture time)
  kEncodeStarted,  // the encode thread began encoding it (frame: its capture time)
  kPublished,      // its access unit went onto the frame bus (frame: the unit's address)
  kPopped,         // a subscriber took that unit off the bus (frame: the unit's address)
  kSent,           // a player's delivery sent what it last took (frame 0)
};

// Called on the marking thread, at the moment of the mark.
using Sink = void (*)(Hop hop, std::int64_t frame);

// Null turns marking off. Set before the traced threads start.
void SetSink(Sink sink);

namespace detail {
extern std::atomic<Sink> sink;
}

inline void Mark(Hop hop, std::int64_t frame = 0) {
  if (const Sink sink = detail::sink.load(std::memory_order_relaxed)) sink(hop, frame);
}

inline void Mark(Hop hop, const void* unit) { Mark(hop, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(unit))); }

}  // namespace lomund::frame_trace
