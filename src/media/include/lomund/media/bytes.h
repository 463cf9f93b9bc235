#pragma once
// The byte buffers the media helpers read and write.

#include <cstdint>
#include <span>
#include <vector>

namespace lomund::media {

using ByteSpan = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

}  // namespace lomund::media
