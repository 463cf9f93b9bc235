// Converting only what changed: a run of pictures, each differing from the
// one before only inside given rectangles, converted with those rectangles
// gives every output byte for byte what converting the whole picture gives,
// across outputs taken in any order, scalings our own scaler and libswscale
// take, letterboxing and a change of source size.

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lomund/encode/video_processor.h"
#include "lomund/platform/gfx/rect.h"
#include "lomund/test/packed_nv12.h"

namespace lomund::encode {
namespace {

using platform::gfx::kWholePicture;
using platform::gfx::PixelFormat;
using platform::gfx::Rect;
using platform::gfx::Texture2D;
using platform::gfx::TexturePtr;
using lomund::test::PackedNv12;

// A picture and the part of it drawn anew since the one before: a source
// size of 0 x 0 keeps the size; a new size starts a new picture.
struct Step {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rect changed;
};

struct Case {
  std::string name;
  std::uint32_t width;  // of the output
  std::uint32_t height;
  std::uint32_t source_width;
  std::uint32_t source_height;
  std::vector<Step> steps;
};

// Rectangles for a source of about w x h: inside, at each edge, tiny, empty.
std::vector<Step> Changes(std::uint32_t w, std::uint32_t h) {
  return {
      {0, 0, {w / 3, h / 3, w / 3 + 7, h / 3 + 5}},  // small, inside
      {0, 0, {0, 0, 1, 1}},                          // the top-left pixel
      {0, 0, {w - 1, h - 1, w, h}},                  // the bottom-right pixel
      {0, 0, {w - 17, 3, w, 40}},                    // against the right edge
      {0, 0, {5, h - 9, 60, h}},                     // against the bottom
      {0, 0, {}},                                    // nothing
      {0, 0, {w / 2, 0, w / 2 + 1, h}},              // one column, top to bottom
      {0, 0, {0, h / 2 + 1, w, h / 2 + 2}},          // one row, side to side
      {0, 0, {w / 5, h / 5, w / 5 + 33, h / 5 + 21}},
      {0, 0, {w / 4 + 3, h / 2 + 3, w / 4 + 4, h / 2 + 4}},  // single pixels at other offsets
      {0, 0, {w / 2 + 1, h / 3 + 1, w / 2 + 2, h / 3 + 2}},
      {0, 0, {w / 3 + 2, h / 4 + 2, w / 3 + 3, h / 4 + 3}},
  };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"same_size", 320, 180, 320, 180, {}},
      {"hd_to_720p", 1280, 720, 1920, 1080, {}},
      {"odd_source_shrunk", 200, 150, 301, 227, {}},
      {"letterboxed_4_3", 640, 360, 480, 360, {}},
      {"pillarboxed_wide", 320, 180, 400, 100, {}},
      {"pillarboxed_at_an_odd_column", 320, 180, 300, 200, {}},
      {"enlarged_swscale", 640, 360, 160, 90, {}},
      {"shrunk_past_half_swscale", 160, 90, 640, 360, {}},
  };
  for (Case& c : cases) c.steps = Changes(c.source_width, c.source_height);
  // A new size in the middle, then changes at that size.
  Case resized{"resized", 640, 360, 640, 360, Changes(640, 360)};
  resized.steps.insert(resized.steps.begin() + 4, Step{500, 300, kWholePicture});
  resized.steps.insert(resized.steps.begin() + 5, Step{0, 0, {10, 10, 30, 30}});
  resized.steps.insert(resized.steps.begin() + 6, Step{0, 0, {480, 280, 500, 300}});
  resized.steps.insert(resized.steps.begin() + 7, Step{640, 360, kWholePicture});
  cases.push_back(resized);
  return cases;
}

class ChangedAreaConversionTest : public testing::TestWithParam<Case> {
 protected:
  TexturePtr Noise(std::uint32_t width, std::uint32_t height) {
    TexturePtr texture;
    EXPECT_EQ(device_->CreateTexture2D(PixelFormat::Bgra, width, height, &texture), S_OK);
    for (std::uint8_t& byte : texture->bytes()) byte = static_cast<std::uint8_t>(random_());
    return texture;
  }

  // Draws noise into `area` of `picture`.
  void Draw(Texture2D& picture, const Rect& area) {
    const Rect cut = platform::gfx::ClippedTo(area, picture.width(), picture.height());
    for (std::uint32_t y = cut.top; y < cut.bottom; ++y) {
      std::uint8_t* row = picture.bytes().data() + std::size_t{y} * picture.pitch();
      for (std::uint32_t x = 4 * cut.left; x < 4 * cut.right; ++x) row[x] = static_cast<std::uint8_t>(random_());
    }
  }

  const platform::gfx::DevicePtr device_ = platform::gfx::CreateGraphicsDevice();
  std::minstd_rand random_{7};
};

// The first differing byte, as "luma x,y" or "chroma x,y"; "" when equal.
std::string FirstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                            std::uint32_t width, std::uint32_t height) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    const std::size_t y = i / width, x = i % width;
    return y < height ? "luma " + std::to_string(x) + "," + std::to_string(y)
                      : "chroma " + std::to_string(x) + "," + std::to_string(y - height);
  }
  return "";
}

TEST_P(ChangedAreaConversionTest, EveryOutputIsTheWholeConversion) {
  const Case& c = GetParam();
  auto changed_only = CreateVideoProcessor(device_.get(), c.width, c.height);
  auto whole = CreateVideoProcessor(device_.get(), c.width, c.height);
  TexturePtr picture = Noise(c.source_width, c.source_height);
  // The first picture is all new.
  std::vector<Step> steps = c.steps;
  steps.insert(steps.begin(), Step{0, 0, kWholePicture});
  // The outputs in the order the capture source may take them: in turn, one
  // twice running, one left for several pictures. Twice round, so that each
  // output catches up on changes made while the others were written.
  constexpr std::size_t kOrder[] = {0, 1, 0, 1, 2, 2, 0, 1, 1, 0, 2, 1, 0, 0, 0, 2};
  const std::size_t rounds = 2;
  for (std::size_t i = 0; i < rounds * steps.size(); ++i) {
    const Step& step = steps[i % steps.size()];
    Rect changed = step.changed;
    if (step.width != 0) {
      picture = Noise(step.width, step.height);
      changed = kWholePicture;
    } else {
      Draw(*picture, changed);
    }
    const std::size_t output = kOrder[i % std::size(kOrder)];
    const std::vector<std::uint8_t> got = PackedNv12(*changed_only->ToNv12(picture.get(), changed, output));
    const std::vector<std::uint8_t> want = PackedNv12(*whole->ToNv12(picture.get()));
    ASSERT_EQ(FirstDifference(got, want, c.width, c.height), "")
        << "picture " << i << " into output " << output << " (" << picture->width() << "x" << picture->height()
        << "), changed " << changed.left << "," << changed.top << " to " << changed.right << "," << changed.bottom;
  }
}

INSTANTIATE_TEST_SUITE_P(Scalings, ChangedAreaConversionTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace lomund::encode
