#pragma once
// For each of a set of output pictures, the area that changed since it was
// last written: a picture written every few conversions must catch up on
// the changes of the conversions written into the others meanwhile.

#include <array>
#include <cstddef>
#include <utility>

#include "lomund/platform/gfx/rect.h"

namespace lomund::encode {

template <std::size_t kCount>
class StaleAreas {
 public:
  StaleAreas() { MarkAllStale(); }

  // Every picture must be written whole (new ones, or a new set-up).
  void MarkAllStale() { areas_.fill(platform::gfx::kWholePicture); }

  // Picture `index` is written with a picture of which `changed` differs
  // from the one written last: returns what must be written into it.
  platform::gfx::Rect Write(std::size_t index, const platform::gfx::Rect& changed) {
    for (platform::gfx::Rect& area : areas_) area = platform::gfx::Bounding(area, changed);
    return std::exchange(areas_[index], platform::gfx::Rect{});
  }

 private:
  std::array<platform::gfx::Rect, kCount> areas_;
};

}  // namespace lomund::encode
