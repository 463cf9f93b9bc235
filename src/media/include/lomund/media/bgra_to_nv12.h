#pragma once
// CPU conversion of a BGRA picture to NV12 (BT.709, limited range).

#include <cstddef>
#include <cstdint>
#include <span>

namespace lomund::media {

// Bytes of an NV12 picture without row padding: width x height x 3 / 2.
std::uint64_t Nv12FrameSize(std::uint32_t width, std::uint32_t height);

// Converts `bgra` (rows of `bgra_stride` bytes, alpha ignored) into `nv12`,
// which must be exactly Nv12FrameSize(width, height) bytes. Width and height
// must be even. Throws lomund::Error before writing anything when a check fails.
void BgraToNv12(std::span<const std::uint8_t> bgra, std::size_t bgra_stride, std::uint32_t width, std::uint32_t height,
                std::span<std::uint8_t> nv12);

}  // namespace lomund::media
