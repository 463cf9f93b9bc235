#include "output_reach.h"

#include <algorithm>
#include <cmath>

namespace lomund::encode {
namespace {

using platform::gfx::Rect;

struct Span {
  std::uint32_t first;
  std::uint32_t end;
};

// Of `count` outputs spread evenly over `source` inputs, centres aligned,
// those whose filter reads any of inputs `changed`: output i's centre lies
// at (i + 0.5) ratio - 0.5 inputs, and a bilinear filter reads the inputs
// nearer than one input, or one output when shrinking. `slack` inputs more
// cover a filter placed a little differently (libswscale's, or chroma's
// taken on pairs of inputs).
Span Reach(Span changed, std::uint32_t source, std::uint32_t count, double slack) {
  const double ratio = static_cast<double>(source) / count;
  const double radius = std::max(1.0, ratio) + slack;
  const double first = std::floor((changed.first - radius + 0.5) / ratio - 0.5);
  const double end = std::ceil((changed.end - 1 + radius + 0.5) / ratio - 0.5) + 1;
  return {static_cast<std::uint32_t>(std::clamp(first, 0.0, double(count))),
          static_cast<std::uint32_t>(std::clamp(end, 0.0, double(count)))};
}

// Luma's reach on one axis, and chroma's (half as many outputs) in luma's
// outputs.
Span LumaAndChromaReach(Span changed, std::uint32_t source, std::uint32_t count) {
  const Span luma = Reach(changed, source, count, 1);
  const Span chroma = Reach(changed, source, (count + 1) / 2, 2);
  return {std::min(luma.first, 2 * chroma.first), std::min(count, std::max(luma.end, 2 * chroma.end))};
}

}  // namespace

Rect OutputReach(const Rect& changed, std::uint32_t source_width, std::uint32_t source_height,
                 const Rect& destination, std::uint32_t width, std::uint32_t height) {
  const Rect cut = platform::gfx::ClippedTo(changed, source_width, source_height);
  if (cut.empty() || destination.empty()) return {};
  const Span across = LumaAndChromaReach({cut.left, cut.right}, source_width, destination.right - destination.left);
  const Span down = LumaAndChromaReach({cut.top, cut.bottom}, source_height, destination.bottom - destination.top);
  const Rect reach{destination.left + across.first, destination.top + down.first, destination.left + across.end,
                   destination.top + down.end};
  // Whole 2x2 blocks, as the chroma has them.
  return platform::gfx::ClippedTo({reach.left / 2 * 2, reach.top / 2 * 2, (reach.right + 1) / 2 * 2,
                                   (reach.bottom + 1) / 2 * 2},
                                  width, height);
}

}  // namespace lomund::encode
