// BgraToNv12 at 1920x1080 against libswscale's conversion of the same picture,
// and the share's scaling conversion, 1920x1080 to 1280x720 through the video
// processor, against libswscale's with the flags the video processor would
// give it (bilinear, full-resolution chroma input); and the share's scaling
// conversion when only a moving bar changed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "lomund/encode/video_processor.h"
#include "lomund/media/bgra_to_nv12.h"
#include "lomund/media/bytes.h"
#include "lomund/platform/gfx/device.h"
#include "lomund/platform/gfx/rect.h"
#include "lomund/test/swscale_nv12.h"

namespace lomund::media {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kStride = kWidth * 4;
constexpr std::uint32_t kScaledWidth = 1280;
constexpr std::uint32_t kScaledHeight = 720;

Bytes Gradient() {
  Bytes bgra(kStride * kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* px = &bgra[y * kStride + x * 4];
      px[0] = static_cast<std::uint8_t>(x * 255 / (kWidth - 1));
      px[1] = static_cast<std::uint8_t>(y * 255 / (kHeight - 1));
      px[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      px[3] = 255;
    }
  }
  return bgra;
}

void BM_BgraToNv12(benchmark::State& state) {
  const Bytes bgra = Gradient();
  Bytes nv12(Nv12FrameSize(kWidth, kHeight));
  for (auto _ : state) {
    BgraToNv12(bgra, kStride, kWidth, kHeight, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_BgraToNv12)->Unit(benchmark::kMillisecond);

void BM_SwscaleBgraToNv12(benchmark::State& state) {
  const Bytes bgra = Gradient();
  Bytes nv12(Nv12FrameSize(kWidth, kHeight));
  test::SwscaleBgraToNv12 converter(kWidth, kHeight);
  for (auto _ : state) {
    converter.Convert(bgra, kStride, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_SwscaleBgraToNv12)->Unit(benchmark::kMillisecond);

// The gradient in page-aligned memory, as captured pictures are, as a texture.
struct CapturedGradient {
  CapturedGradient() : bgra(static_cast<std::uint8_t*>(std::aligned_alloc(4096, kStride * kHeight)), &std::free) {
    const Bytes gradient = Gradient();
    std::copy(gradient.begin(), gradient.end(), bgra.get());
    device->WrapTexture2D(kWidth, kHeight, kStride, std::span(bgra.get(), gradient.size()), &texture);
  }
  std::unique_ptr<std::uint8_t, decltype(&std::free)> bgra;
  platform::gfx::DevicePtr device = platform::gfx::CreateGraphicsDevice();
  platform::gfx::TexturePtr texture;
};

void BM_ScaleToNv12(benchmark::State& state) {
  const CapturedGradient source;
  const auto processor = encode::CreateVideoProcessor(source.device.get(), kScaledWidth, kScaledHeight);
  for (auto _ : state) benchmark::DoNotOptimize(processor->ToNv12(source.texture.get()));
}
BENCHMARK(BM_ScaleToNv12)->Unit(benchmark::kMillisecond);

// The same when only a bar a tenth of the screen wide changed, moving 7
// pixels a picture: what X Damage reports of the share bench's screen. Into
// two outputs in turn, as the capture source converts while the encoder
// keeps up.
void BM_ScaleChangedBarToNv12(benchmark::State& state) {
  const CapturedGradient source;
  const auto processor = encode::CreateVideoProcessor(source.device.get(), kScaledWidth, kScaledHeight);
  constexpr std::uint32_t kBar = kWidth / 10;
  std::uint32_t x = 0;
  std::size_t output = 0;
  for (auto _ : state) {
    const std::uint32_t next = (x + 7) % (kWidth - kBar);
    const platform::gfx::Rect changed =
        platform::gfx::Bounding({x, 0, x + kBar, kHeight}, {next, 0, next + kBar, kHeight});
    x = next;
    benchmark::DoNotOptimize(processor->ToNv12(source.texture.get(), changed, output));
    output = 1 - output;
  }
}
BENCHMARK(BM_ScaleChangedBarToNv12)->Unit(benchmark::kMillisecond);

void BM_SwscaleScaleToNv12(benchmark::State& state) {
  const Bytes bgra = Gradient();
  Bytes nv12(Nv12FrameSize(kScaledWidth, kScaledHeight));
  test::SwscaleBgraToNv12 converter(kWidth, kHeight, kScaledWidth, kScaledHeight);
  for (auto _ : state) {
    converter.Convert(bgra, kStride, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_SwscaleScaleToNv12)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lomund::media
