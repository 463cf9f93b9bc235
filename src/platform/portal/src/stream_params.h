#pragma once
// The SPA parameters the capture stream offers PipeWire: the formats it
// takes, and once one is chosen, the buffers and metadata it wants.

#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#include <cstdint>

namespace lomund::platform::portal {

// BGRx or BGRA, any size up to 16384, any frame rate, no modifiers (so
// shared memory, not GPU buffers).
const spa_pod* VideoFormats(spa_pod_builder& builder);
// Buffers the CPU can map (MemPtr or MemFd).
const spa_pod* MappableBuffers(spa_pod_builder& builder);
// The header metadata, which carries the compositor's frame time.
const spa_pod* HeaderMeta(spa_pod_builder& builder);

}  // namespace lomund::platform::portal
