/*
 * Creates a Bitmap over a cairo ARGB32 image surface and hands it out only after checking that
 * cairo's pixel memory has the layout Bitmap promises.
 */
#include "lomund/platform/draw/bitmap.h"

#include <limits>

#include "native.h"

namespace lomund::platform::draw {

std::unique_ptr<Bitmap> Bitmap::Create(std::uint32_t width, std::uint32_t height) {
  // cairo takes sizes as int, so zero sides and anything above INT_MAX are refused before the
  // call.
  constexpr auto kLargest = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
  if (width == 0 || height == 0 || width > kLargest || height > kLargest) return nullptr;
  // A failed surface is an error object, never null; its status tells.
  auto native = std::make_unique<Native>(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  if (cairo_surface_status(native->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
  auto* bits = cairo_image_surface_get_data(native->surface);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(native->surface));
  // cairo may pad rows, and a stride other than width x 4 would break stride(), so such a surface
  // is refused.
  if (bits == nullptr || stride != std::size_t{width} * 4) return nullptr;
  return std::unique_ptr<Bitmap>(new Bitmap(std::move(native), width, height, bits));
}

Bitmap::Bitmap(std::unique_ptr<Native> native, std::uint32_t width, std::uint32_t height, std::uint8_t* bits)
    : native_(std::move(native)), width_(width), height_(height), bits_(bits) {}

Bitmap::~Bitmap() = default;

}  // namespace lomund::platform::draw
