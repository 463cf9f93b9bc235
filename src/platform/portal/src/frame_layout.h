#pragma once
// Where a picture lies in a PipeWire buffer, checked against the buffer's
// size: a buffer comes from another process, and its chunk says where the
// rows are.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lomund::platform::portal {

struct ChunkFacts {
  std::uint32_t max_size = 0;  // the mapped memory's size
  std::uint32_t offset = 0;    // the chunk's offset into it
  std::uint32_t size = 0;      // the bytes the chunk holds
  std::int32_t stride = 0;     // bytes from one row to the next
  bool corrupted = false;
};

struct PictureLayout {
  std::size_t offset = 0;
  std::uint32_t stride = 0;
  std::size_t bytes = 0;  // stride x height: what a texture over it spans
};

// The rows of a 4-byte-per-pixel picture of `width` x `height` in the chunk;
// none when the chunk is empty or corrupted, its stride is shorter than a
// row (or runs bottom-up), or the rows run past the memory. A stride of 0
// means rows of exactly `width` pixels.
std::optional<PictureLayout> LocatePicture(const ChunkFacts& chunk, std::uint32_t width, std::uint32_t height);

}  // namespace lomund::platform::portal
