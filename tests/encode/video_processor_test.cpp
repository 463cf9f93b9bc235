// The video processor: where the picture lands in the output, its colours
// against the CPU conversion, its outputs, one set-up per source size and the
// checks.

#include "lomund/encode/video_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "error_text.h"
#include "lomund/error.h"
#include "lomund/media/bgra_to_nv12.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/pictures.h"
#include "lomund/test/swscale_nv12.h"

namespace lomund::encode {
namespace {

using platform::gfx::PixelFormat;
using platform::gfx::Texture2D;
using platform::gfx::TexturePtr;
using lomund::test::LogCapture;
using test::ErrorText;
using testing::EndsWith;

// Fields in the byte order of a BGRA pixel.
struct Bgr {
  std::uint8_t b, g, r;
};

class VideoProcessorTest : public testing::Test {
 protected:
  // Rows are addressed through pitch, which may exceed width * 4; every pixel gets alpha 255.
  TexturePtr Solid(std::uint32_t width, std::uint32_t height, Bgr colour) {
    TexturePtr texture;
    EXPECT_EQ(device_->CreateTexture2D(PixelFormat::Bgra, width, height, &texture), S_OK);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* row = texture->bytes().data() + std::size_t{y} * texture->pitch();
      for (std::uint32_t x = 0; x < width; ++x) {
        row[4 * x] = colour.b;
        row[4 * x + 1] = colour.g;
        row[4 * x + 2] = colour.r;
        row[4 * x + 3] = 255;
      }
    }
    return texture;
  }

  // Each test gets its own device, which its textures and processors use.
  const platform::gfx::DevicePtr device_ = platform::gfx::CreateGraphicsDevice();
};

// Reads the Y plane, which takes up the first height rows of an NV12 texture at its pitch.
std::uint8_t Luma(const Texture2D& nv12, std::uint32_t x, std::uint32_t y) {
  return nv12.bytes()[std::size_t{y} * nv12.pitch() + x];
}

// The CPU conversion of a BGRA texture, without row padding.
std::vector<std::uint8_t> CpuNv12(const Texture2D& bgra) {
  // Packed NV12 with no padding, so row y of either plane starts at y * width.
  std::vector<std::uint8_t> nv12(media::Nv12FrameSize(bgra.width(), bgra.height()));
  media::BgraToNv12(bgra.bytes(), bgra.pitch(), bgra.width(), bgra.height(), nv12);
  return nv12;
}

// Largest difference between an NV12 texture and a packed NV12 picture, over
// all rows or over the luma rows only.
int LargestDifference(const Texture2D& texture, const std::vector<std::uint8_t>& packed, bool luma_only = false) {
  int largest = 0;
  // NV12 has height luma rows followed by height / 2 interleaved chroma rows of width bytes each,
  // so 48 rows give 72; the luma-only form stops after 48.
  const std::uint32_t rows = luma_only ? texture.height() : texture.height() * 3 / 2;
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < texture.width(); ++x) {
      const int got = texture.bytes()[std::size_t{y} * texture.pitch() + x];
      // The packed picture has no padding, so its rows are width apart while the texture's are
      // pitch apart.
      const int want = packed[std::size_t{y} * texture.width() + x];
      largest = std::max(largest, std::abs(got - want));
    }
  }
  return largest;
}

TEST_F(VideoProcessorTest, PictureKeepsItsShapeBetweenBlackBars) {
  struct Case {
    std::uint32_t width, height;
    std::uint32_t left, top, right, bottom;
  };
  // Each case is the expected inner rectangle: 2560x1080 scales to 1280x540 and is centred with
  // (720 - 540) / 2 = 90 rows above it, 800x1200 to 480x720 with left (1280 - 480) / 2 = 400, and
  // 1366x768 ends one row short at 719.
  const Case cases[] = {
      {1920, 1080, 0, 0, 1280, 720}, {2560, 1080, 0, 90, 1280, 630}, {800, 1200, 400, 0, 880, 720},
      {1366, 768, 0, 0, 1280, 719},  {100, 1000, 604, 0, 676, 720},
  };
  auto processor = CreateVideoProcessor(device_.get(), 1280, 720);
  for (const Case& c : cases) {
    const Texture2D& out = *processor->ToNv12(Solid(c.width, c.height, {255, 255, 255}).get());
    ASSERT_EQ(out.format(), PixelFormat::Nv12);
    ASSERT_EQ(out.width(), 1280u);
    for (std::uint32_t y = 0; y < 720; y += 1) {
      // Probes column 0, the left edge, the middle, the last column inside, the first column
      // outside (clamped to 1279) and the last column, on every row.
      for (std::uint32_t x : {0u, c.left, (c.left + c.right) / 2, c.right - 1, std::min(c.right, 1279u), 1279u}) {
        const bool inside = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        const int luma = Luma(out, x, y);
        if (inside) {
          // White lands at limited-range luma 235 give or take 2, while the bars must be exactly
          // 16.
          ASSERT_NEAR(luma, 235, 2) << c.width << "x" << c.height << " at " << x << "," << y;
        } else {
          ASSERT_EQ(luma, 16) << c.width << "x" << c.height << " at " << x << "," << y;
        }
      }
    }
    // White and black are both neutral, so the whole chroma plane stays near 128.
    for (const std::uint8_t chroma : out.chroma()) ASSERT_NEAR(chroma, 128, 2);
  }
}

TEST_F(VideoProcessorTest, SolidColoursMatchTheCpuConversion) {
  const Bgr colours[] = {{0, 0, 0},   {255, 255, 255}, {0, 0, 255},   {0, 255, 0},
                         {255, 0, 0}, {128, 128, 128}, {90, 200, 30}, {10, 250, 240}};
  auto processor = CreateVideoProcessor(device_.get(), 64, 48);
  for (const Bgr colour : colours) {
    const TexturePtr source = Solid(64, 48, colour);
    const Texture2D& out = *processor->ToNv12(source.get());
    EXPECT_LE(LargestDifference(out, CpuNv12(*source)), 2)
        << "B" << int{colour.b} << " G" << int{colour.g} << " R" << int{colour.r};
  }
  // Pure red is also checked against fixed values: luma 63, and the first interleaved chroma pair
  // at 102 and 240.
  const Texture2D& red = *processor->ToNv12(Solid(64, 48, {0, 0, 255}).get());
  EXPECT_NEAR(Luma(red, 10, 10), 63, 2);
  EXPECT_NEAR(red.chroma()[0], 102, 2);
  EXPECT_NEAR(red.chroma()[1], 240, 2);
}

TEST_F(VideoProcessorTest, LumaOfADetailedPictureMatchesTheCpuConversion) {
  // Random 2x2 blocks. Only luma is compared: the scaler filters chroma
  // across neighbouring blocks where the CPU conversion averages each block.
  TexturePtr source;
  ASSERT_EQ(device_->CreateTexture2D(PixelFormat::Bgra, 320, 240, &source), S_OK);
  // A fixed seed keeps the picture the same on every run.
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < 240; y += 2) {
    for (std::uint32_t x = 0; x < 320; x += 2) {
      // Each 32-bit draw becomes one BGRA pixel, alpha included, and is copied into a 2x2 block so
      // that each chroma block is uniform.
      const std::uint32_t pixel = random();
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          std::memcpy(source->bytes().data() + std::size_t{y + dy} * source->pitch() + 4 * (x + dx), &pixel, 4);
        }
      }
    }
  }
  auto processor = CreateVideoProcessor(device_.get(), 320, 240);
  EXPECT_LE(LargestDifference(*processor->ToNv12(source.get()), CpuNv12(*source), true), 2);
}

TexturePtr ScreenLike(platform::gfx::Device& device, std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> bgra = lomund::test::ScreenLikeBgra(width, height);
  TexturePtr texture;
  EXPECT_EQ(device.CreateTexture2D(PixelFormat::Bgra, width, height, &texture), S_OK);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = texture->bytes().data() + std::size_t{y} * texture->pitch();
    std::memcpy(row, bgra.data() + std::size_t{y} * width * 4, std::size_t{width} * 4);
    // libswscale takes chroma from pairs of pixels and, for an odd width,
    // reads one pixel past the row for the last pair: the edge pixel
    // repeated there makes its reference what an edge should be.
    if (width % 2 == 1) std::memcpy(row + std::size_t{width} * 4, row + std::size_t{width - 1} * 4, 4);
  }
  // The pitch must leave room for the repeated edge pixel; for width 1001 that is 1002 * 4 = 4008
  // bytes.
  EXPECT_GE(texture->pitch(), std::size_t{width + width % 2} * 4);
  return texture;
}

// The rectangle of an NV12 texture as a packed NV12 picture of its own.
std::vector<std::uint8_t> Packed(const Texture2D& nv12, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                                 std::uint32_t height) {
  std::vector<std::uint8_t> packed;
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto row = nv12.bytes().subspan(std::size_t{top + y} * nv12.pitch() + left, width);
    packed.insert(packed.end(), row.begin(), row.end());
  }
  for (std::uint32_t y = 0; y < (height + 1) / 2; ++y) {
    // Chroma starts at row top / 2, at byte left / 2 * 2 so it begins on a U,V pair, and spans
    // (width + 1) / 2 pairs; for left 312 and width 655 that is 656 bytes from offset 312.
    const auto row = nv12.chroma().subspan(std::size_t{top / 2 + y} * nv12.pitch() + left / 2 * 2, (width + 1) / 2 * 2);
    packed.insert(packed.end(), row.begin(), row.end());
  }
  return packed;
}

TEST_F(VideoProcessorTest, ShrunkPicturesStayCloseToBicubic) {
  struct Case {
    std::uint32_t width, height;
    std::uint32_t left, top, right, bottom;
  };
  // The common shrink, an odd output height, odd widths of source and
  // output, a shrink to exactly half, a source odd both ways.
  const Case cases[] = {
      {1920, 1080, 0, 0, 1280, 720}, {1366, 768, 0, 0, 1280, 719}, {1001, 1100, 312, 0, 967, 720},
      {2560, 1440, 0, 0, 1280, 720}, {1917, 1081, 2, 0, 1278, 720},
  };
  auto processor = CreateVideoProcessor(device_.get(), 1280, 720);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const TexturePtr source = ScreenLike(*device_, c.width, c.height);
    const std::uint32_t width = c.right - c.left, height = c.bottom - c.top;
    // Only the picture area is kept, leaving out the bars, so it is the same size as the reference
    // scaled straight to width x height.
    const std::vector<std::uint8_t> ours = Packed(*processor->ToNv12(source.get()), c.left, c.top, width, height);
    // libswscale scales the whole source to the inner rectangle's size, with no bars.
    const auto reference = [&](lomund::test::SwscaleFilter filter) {
      return lomund::test::SwscaleToNv12(source->bytes(), source->pitch(), int(c.width), int(c.height), int(width),
                                         int(height), filter);
    };
    const std::vector<std::uint8_t> bicubic = reference(lomund::test::SwscaleFilter::Bicubic);
    const std::vector<std::uint8_t> bilinear = reference(lomund::test::SwscaleFilter::Bilinear);
    // Equal sizes confirm that Packed cut the same luma and chroma lengths the reference has.
    ASSERT_EQ(ours.size(), bicubic.size());
    const std::size_t luma = std::size_t{width} * height;
    const auto psnr = [&](const std::vector<std::uint8_t>& picture, bool chroma) {
      const std::span<const std::uint8_t> a(picture), b(bicubic);
      return chroma ? lomund::test::Psnr(a.subspan(luma), b.subspan(luma))
                    : lomund::test::Psnr(a.first(luma), b.first(luma));
    };
    // Both planes at least as close as libswscale's own bilinear, give or
    // take rounding.
    EXPECT_GE(psnr(ours, false), psnr(bilinear, false) - 0.3);
    // The same bound applies to the chroma plane, which is compared from byte width * height
    // onward.
    EXPECT_GE(psnr(ours, true), psnr(bilinear, true) - 0.3);
  }
}

// A capture buffer ends where the X server's segment ends. An odd width
// shrunk by more than half goes through libswscale, which by default reads
// chroma from pairs of pixels and so one pixel past each row: here that
// pixel lies on a page nobody may read.
TEST_F(VideoProcessorTest, AnOddWidthIsNeverReadPastItsLastRow) {
  // The pitch is exactly width * 4, with no padding after each row.
  constexpr std::uint32_t kWidth = 1001, kHeight = 601, kPitch = kWidth * 4;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = std::size_t{kPitch} * kHeight;
  // The size is rounded up to whole pages with one more page added; with 4096-byte pages, 4004 *
  // 601 = 2'406'404 bytes become 588 pages, plus one.
  const std::size_t mapped = (size + page - 1) / page * page + page;
  void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  // The extra last page gets no access, so touching it faults.
  ASSERT_EQ(mprotect(static_cast<std::uint8_t*>(memory) + mapped - page, page, PROT_NONE), 0);
  // The frame ends exactly where the protected page begins, so any read past the last row's last
  // pixel crashes the test.
  const std::span<std::uint8_t> frame(static_cast<std::uint8_t*>(memory) + mapped - page - size, size);
  // Anonymous mappings start zeroed, so only blue and alpha need setting for a pure blue frame.
  for (std::size_t i = 0; i < size; i += 4) {
    frame[i] = 255;  // blue
    frame[i + 3] = 255;
  }
  Texture2D source(device_.get(), kWidth, kHeight, kPitch, frame);
  auto processor = CreateVideoProcessor(device_.get(), 320, 180);
  const Texture2D& out = *processor->ToNv12(&source);
  EXPECT_NEAR(Luma(out, 160, 90), 32, 2);
  // Chroma row 45 is the middle of the 90 chroma rows of a 180-row output, and byte 160 is the U
  // of pair 80, which blue pushes to about 240.
  EXPECT_NEAR(out.chroma()[std::size_t{45} * out.pitch() + 160], 240, 2);
  munmap(memory, mapped);
}

TEST_F(VideoProcessorTest, EachOutputKeepsItsOwnPicture) {
  auto processor = CreateVideoProcessor(device_.get(), 64, 36);
  const Bgr colours[] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}};
  const int lumas[] = {16, 235, 63};
  std::vector<TexturePtr> outputs;
  std::set<Texture2D*> distinct;
  for (std::size_t i = 0; i < VideoProcessor::kOutputs; ++i) {
    // The explicit index picks the output; colours has one entry for each of the three outputs.
    outputs.push_back(processor->ToNv12(Solid(128, 72, colours[i]).get(), i));
    distinct.insert(outputs.back().get());
  }
  EXPECT_EQ(distinct.size(), VideoProcessor::kOutputs);
  // Converting into one again changes none of the others.
  EXPECT_EQ(processor->ToNv12(Solid(128, 72, colours[0]).get(), 1), outputs[1]);
  for (std::size_t i = 0; i < VideoProcessor::kOutputs; ++i) {
    // Output 1 now holds black, and the other two keep their first pictures.
    EXPECT_NEAR(Luma(*outputs[i], 32, 18), i == 1 ? lumas[0] : lumas[i], 2) << i;
  }
  EXPECT_EQ(processor->width(), 64u);
  EXPECT_EQ(processor->height(), 36u);
}

TEST_F(VideoProcessorTest, OneSetUpPerSourceSize) {
  auto processor = CreateVideoProcessor(device_.get(), 640, 360);
  const TexturePtr large = Solid(1920, 1080, {0, 0, 0});
  const TexturePtr small = Solid(1280, 720, {255, 255, 255});
  LogCapture log(LogLevel::Info);
  // The source size changes twice after the first conversion, to small and back to large, and
  // repeats of the same size set up nothing.
  for (const TexturePtr& source : {large, large, large, small, small, large}) processor->ToNv12(source.get());
  EXPECT_EQ(log.Count("source "), 2) << "the first set-up is made without a line";
  EXPECT_EQ(log.Count("source 1280x720 -> 640x360"), 1);
  EXPECT_EQ(log.Count("source 1920x1080 -> 640x360"), 1);
}

TEST_F(VideoProcessorTest, ChecksAndTheirTexts) {
  auto processor = CreateVideoProcessor(device_.get(), 64, 36);
  // A 0x0 source, used to trip the zero-dimension check.
  Texture2D empty(device_.get(), PixelFormat::Bgra, 0, 0);
  TexturePtr nv12;
  // An NV12 source, which is refused as a non-BGRA input.
  ASSERT_EQ(device_->CreateTexture2D(PixelFormat::Nv12, 64, 36, &nv12), S_OK);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { CreateVideoProcessor(nullptr, 64, 36); },
       "check failed: device != nullptr - a video processor needs a texture device"},
      {[&] { CreateVideoProcessor(device_.get(), 641, 360); },
       "check failed: width_ % 2 == 0 && height_ % 2 == 0 - NV12 needs even output dimensions, got 641x360"},
      {[&] { CreateVideoProcessor(device_.get(), 640, 361); },
       "check failed: width_ % 2 == 0 && height_ % 2 == 0 - NV12 needs even output dimensions, got 640x361"},
      {[&] { processor->ToNv12(Solid(64, 36, {0, 0, 0}).get(), VideoProcessor::kOutputs); },
       "check failed: index < kOutputs - no output 3 of 3"},
      {[&] { processor->ToNv12(nullptr); }, "check failed: source != nullptr - no source texture to convert"},
      {[&] { processor->ToNv12(&empty); },
       "check failed: source_desc.Width > 0 && source_desc.Height > 0 - source texture has a zero dimension"},
      // A source that is not BGRA is refused before its bytes are read as BGRA.
      {[&] { processor->ToNv12(nv12.get()); },
       "`video_device_->CreateVideoProcessorInputView( source, enumerator_.get(), &input_desc, input_view.put())` "
       "failed with 0x80070057 (The parameter is incorrect.)"},
  };
  // Each action must throw, and only the tail of its error text is matched.
  for (const auto& [action, text] : cases) EXPECT_THAT(ErrorText(action), EndsWith(text));
  // Still usable after a refusal.
  EXPECT_NE(processor->ToNv12(Solid(64, 36, {0, 0, 0}).get()), nullptr);
}

}  // namespace
}  // namespace lomund::encode
