#pragma once
// Which part of a scaled output a change of its source reaches: every
// output pixel whose filter reads a changed source pixel, luma's and
// chroma's, in whole 2x2 blocks (the chroma's).

#include <cstdint>

#include "lomund/platform/gfx/rect.h"

namespace lomund::encode {

// `changed` is in the source's pixels (cut to its size here); `destination`
// is where the scaled source lies in an output of `width` x `height`.
platform::gfx::Rect OutputReach(const platform::gfx::Rect& changed, std::uint32_t source_width,
                                std::uint32_t source_height, const platform::gfx::Rect& destination,
                                std::uint32_t width, std::uint32_t height);

}  // namespace lomund::encode
