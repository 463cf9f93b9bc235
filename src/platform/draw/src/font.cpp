/*
 * Builds a Font from a list of families, a size in pixels and a weight, and returns nullptr when
 * any of them is out of range. The Pango description it makes is held in a Native, which frees it
 * when the Font goes.
 */
#include "lomund/platform/draw/font.h"

#include <pango/pango-font.h>

#include <limits>

#include "native.h"

namespace lomund::platform::draw {

std::unique_ptr<Font> Font::Create(const std::string& families, std::uint32_t pixel_size, std::uint32_t weight) {
  // Pango stores sizes in int units of PANGO_SCALE, so a larger pixel count would overflow once it
  // is scaled.
  constexpr std::uint32_t kLargestPixels = std::numeric_limits<int>::max() / PANGO_SCALE;
  if (families.empty() || pixel_size == 0 || pixel_size > kLargestPixels || weight < 100 || weight > 1000) {
    return nullptr;
  }
  auto native = std::make_unique<Native>(NewFontDescription(families.c_str(), pixel_size));
  pango_font_description_set_weight(native->description, static_cast<PangoWeight>(weight));
  return std::unique_ptr<Font>(new Font(std::move(native)));
}

Font::Font(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Font::~Font() = default;

}  // namespace lomund::platform::draw
