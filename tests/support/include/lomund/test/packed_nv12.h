#pragma once
// The bytes of an NV12 texture without its row padding, to compare pictures.

#include <cstdint>
#include <vector>

#include "lomund/platform/gfx/device.h"

namespace lomund::test {

inline std::vector<std::uint8_t> PackedNv12(const platform::gfx::Texture2D& nv12) {
  std::vector<std::uint8_t> packed;
  packed.reserve(std::size_t{nv12.width()} * nv12.height() * 3 / 2);
  for (std::uint32_t y = 0; y < nv12.height() * 3 / 2; ++y) {
    const std::uint8_t* row = nv12.bytes().data() + std::size_t{y} * nv12.pitch();
    packed.insert(packed.end(), row, row + nv12.width());
  }
  return packed;
}

}  // namespace lomund::test
