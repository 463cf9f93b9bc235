// Where a picture lies in a PipeWire buffer another process filled.

#include <gtest/gtest.h>

#include "frame_layout.h"

namespace lomund::platform::portal {
namespace {

TEST(PortalFrameLayout, AcceptsOnlyRowsInsideTheMemory) {
  struct Case {
    const char* what;
    ChunkFacts chunk;
    std::uint32_t width;
    std::uint32_t height;
    bool found;
    std::uint32_t stride;
    std::size_t offset;
  };
  // In the cases the chunk values read as memory size, offset, used size, stride and an optional
  // corrupted flag; width 10 means 40-byte rows. For example, "offset pushes the last row out"
  // puts 100 rows of 40 bytes at offset 4, ending at byte 4004 past a 4000-byte chunk. A stride of
  // 0 is taken as the packed 40. The huge stride times 100 rows must be refused rather than wrap
  // around to a small product.
  const Case cases[] = {
      {"packed rows", {4000, 0, 4000, 40}, 10, 100, true, 40, 0},
      {"padded rows", {6400, 0, 6400, 64}, 10, 100, true, 64, 0},
      {"stride 0: packed", {4000, 0, 4000, 0}, 10, 100, true, 40, 0},
      {"at an offset", {4100, 100, 4000, 40}, 10, 100, true, 40, 100},
      {"offset pushes the last row out", {4000, 4, 4000, 40}, 10, 100, false, 0, 0},
      {"one row short", {3960, 0, 3960, 40}, 10, 100, false, 0, 0},
      {"stride below a row", {4000, 0, 4000, 36}, 10, 100, false, 0, 0},
      {"bottom-up stride", {4000, 0, 4000, -40}, 10, 100, false, 0, 0},
      {"empty chunk", {4000, 0, 0, 40}, 10, 100, false, 0, 0},
      {"corrupted", {4000, 0, 4000, 40, true}, 10, 100, false, 0, 0},
      {"no format yet", {4000, 0, 4000, 40}, 0, 0, false, 0, 0},
      {"huge stride does not wrap", {4000, 0, 4000, 0x7fffffff}, 10, 100, false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto layout = LocatePicture(c.chunk, c.width, c.height);
    ASSERT_EQ(layout.has_value(), c.found) << c.what;
    if (!layout) continue;
    EXPECT_EQ(layout->stride, c.stride) << c.what;
    EXPECT_EQ(layout->offset, c.offset) << c.what;
    // The reported span is stride times height, e.g. 64 × 100 = 6400 for the padded case.
    EXPECT_EQ(layout->bytes, std::size_t{c.stride} * c.height) << c.what;
  }
}

}  // namespace
}  // namespace lomund::platform::portal
