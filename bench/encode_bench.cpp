// The encoders beside ffmpeg doing the same work, in one run:
// - ToNv12 from 1920x1080 BGRA into 1280x720 NV12 against ffmpeg's scale
//   filter (bilinear, BT.709 limited range), both on one core, with the
//   PSNR (dB, luma and chroma) of ours and of libswscale's bilinear against
//   libswscale's bicubic on a screen-like picture;
// - H.264 at 720p30 and 1080p30 in software on two cores against
//   `ffmpeg -c:v libx264` with the same settings.
// Each comparison runs ours and ffmpeg's in turn for a few rounds and keeps
// the fastest round of each, so other load on the machine weighs little.
// ffmpeg's figure is its run with the work minus the same run without it,
// divided by the frames, so start-up and reading the input cancel out.
// Counters: ours_ms and ffmpeg_ms (wall ms per frame), ratio = ours / ffmpeg;
// the row's time is ours. For H.264 also libavcodec_ms: libx264 driven through
// libavcodec in this process with the same settings, and ours over that.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>

#include "lomund/encode/h264_encoder.h"
#include "lomund/encode/video_processor.h"
#include "lomund/test/pictures.h"
#include "lomund/test/process.h"
#include "lomund/test/swscale_nv12.h"
#include "lomund/test/temp_dir.h"
#include "libx264_alone.h"

namespace {

using lomund::platform::gfx::PixelFormat;

constexpr int kRounds = 3;
constexpr int kFrames = 300;
constexpr int kDistinctFrames = 30;

const lomund::test::TempDir& Scratch() {
  static const lomund::test::TempDir dir;
  return dir;
}

// The wall time (rtime) that `ffmpeg -benchmark` reports, in seconds.
double FfmpegSeconds(const std::vector<std::string>& command) {
  lomund::test::ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  const lomund::test::ProcessResult result = lomund::test::RunProcess(command, options);
  const std::string output = result.out + result.err;
  std::smatch match;
  const std::regex pattern("rtime=([0-9.]+)s");
  if (result.exit_code != 0 || !std::regex_search(output, match, pattern)) return NAN;
  return std::stod(match[1]);
}

// ffmpeg's ms per frame of `work`, over the same run with `baseline`.
double FfmpegMsPerFrame(std::vector<std::string> prefix, const std::vector<std::string>& input,
                        const std::vector<std::string>& work, const std::vector<std::string>& baseline) {
  prefix.insert(prefix.end(), {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-benchmark"});
  auto run = [&](const std::vector<std::string>& middle) {
    std::vector<std::string> command = prefix;
    command.insert(command.end(), input.begin(), input.end());
    command.insert(command.end(), middle.begin(), middle.end());
    command.insert(command.end(), {"-frames:v", std::to_string(kFrames), "-f", "null", "-"});
    return FfmpegSeconds(command);
  };
  return (run(work) - run(baseline)) * 1000 / kFrames;
}

// Runs `ours`, `ffmpeg` and, when given, `library` (each giving ms per
// frame) in turn and reports the fastest round of each.
void Compare(benchmark::State& state, const std::function<double()>& ours, const std::function<double()>& ffmpeg,
             const std::function<double()>& library = nullptr) {
  double best_ours = INFINITY, best_ffmpeg = INFINITY, best_library = INFINITY;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      best_ours = std::min(best_ours, ours());
      best_ffmpeg = std::min(best_ffmpeg, ffmpeg());
      if (library) best_library = std::min(best_library, library());
    }
    state.SetIterationTime(best_ours / 1000);
  }
  state.counters["ours_ms"] = best_ours;
  state.counters["ffmpeg_ms"] = best_ffmpeg;
  state.counters["ratio"] = best_ours / best_ffmpeg;
  if (library) {
    state.counters["libavcodec_ms"] = best_library;
    state.counters["ratio_to_libavcodec"] = best_ours / best_library;
  }
}

// Ours and ffmpeg run on the same cores: one for scaling, two for H.264 (so
// libx264 picks the same threads on both sides).
void PinToCores(int count) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  for (int core = 0; core < count; ++core) CPU_SET(core, &cores);
  sched_setaffinity(0, sizeof cores, &cores);
}

std::vector<std::string> Taskset(int count) { return {"/usr/bin/taskset", "-c", count == 1 ? "0" : "0,1"}; }

template <typename Work>
double OursMsPerFrame(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < kFrames; ++n) work(n);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kFrames;
}

// --- ToNv12 ---------------------------------------------------------------

std::vector<std::uint8_t> GradientBgra(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* pixel = &bgra[(std::size_t{y} * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
      pixel[2] = static_cast<std::uint8_t>((x + y) / 7);
      pixel[3] = 255;
    }
  }
  return bgra;
}

// PSNR of ours and of libswscale's bilinear against libswscale's bicubic.
void ReportQuality(benchmark::State& state, lomund::platform::gfx::Device& device,
                   lomund::encode::VideoProcessor& processor) {
  std::vector<std::uint8_t> bgra = lomund::test::ScreenLikeBgra(1920, 1080);
  lomund::platform::gfx::TexturePtr source;
  device.WrapTexture2D(1920, 1080, 1920 * 4, bgra, &source);
  const lomund::platform::gfx::Texture2D& out = *processor.ToNv12(source.get());
  std::vector<std::uint8_t> ours;
  for (std::uint32_t y = 0; y < 720 * 3 / 2; ++y) {
    const auto row = out.bytes().subspan(std::size_t{y} * out.pitch(), 1280);
    ours.insert(ours.end(), row.begin(), row.end());
  }
  const auto reference = [&](lomund::test::SwscaleFilter filter) {
    return lomund::test::SwscaleToNv12(bgra, 1920 * 4, 1920, 1080, 1280, 720, filter);
  };
  const std::vector<std::uint8_t> bicubic = reference(lomund::test::SwscaleFilter::Bicubic);
  const std::vector<std::uint8_t> bilinear = reference(lomund::test::SwscaleFilter::Bilinear);
  const std::size_t luma = 1280 * 720;
  const auto psnr = [&](const std::vector<std::uint8_t>& picture, bool chroma) {
    const std::span<const std::uint8_t> a(picture), b(bicubic);
    return chroma ? lomund::test::Psnr(a.subspan(luma), b.subspan(luma))
                  : lomund::test::Psnr(a.first(luma), b.first(luma));
  };
  state.counters["luma_psnr"] = psnr(ours, false);
  state.counters["chroma_psnr"] = psnr(ours, true);
  state.counters["swscale_luma_psnr"] = psnr(bilinear, false);
  state.counters["swscale_chroma_psnr"] = psnr(bilinear, true);
}

void BM_ToNv12BesideFfmpegScale_1080p_to_720p(benchmark::State& state) {
  PinToCores(1);
  const std::vector<std::uint8_t> bgra = GradientBgra(1920, 1080);
  // The source lies in page-aligned memory, as captured frames do.
  const auto device = lomund::platform::gfx::CreateGraphicsDevice();
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> memory(
      static_cast<std::uint8_t*>(std::aligned_alloc(4096, bgra.size())), &std::free);
  std::copy(bgra.begin(), bgra.end(), memory.get());
  lomund::platform::gfx::TexturePtr source;
  device->WrapTexture2D(1920, 1080, 1920 * 4, std::span(memory.get(), bgra.size()), &source);
  auto processor = lomund::encode::CreateVideoProcessor(device.get(), 1280, 720);

  const std::string path = (Scratch() / "frame.bgra").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bgra.data()), bgra.size());
  const std::vector<std::string> input = {
      "-threads", "1",        "-filter_threads", "1",    "-stream_loop", "-1",
      "-f",       "rawvideo", "-pix_fmt",        "bgra", "-s",           "1920x1080",
      "-i",       path};
  Compare(
      state, [&] { return OursMsPerFrame([&](int) { benchmark::DoNotOptimize(processor->ToNv12(source.get())); }); },
      [&] {
        return FfmpegMsPerFrame(
            Taskset(1), input, {"-vf", "scale=1280:720:flags=bilinear:out_color_matrix=bt709:out_range=tv,format=nv12"},
            {"-vf", "null"});
      });
  ReportQuality(state, *device, *processor);
}
BENCHMARK(BM_ToNv12BesideFfmpegScale_1080p_to_720p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// --- H.264 -----------------------------------------------------------------

// Moving waves with some grain: a screen-like load that keeps the rate busy.
std::vector<std::uint8_t> Picture(std::uint32_t width, std::uint32_t height, int n) {
  std::vector<std::uint8_t> nv12(std::size_t{width} * height * 3 / 2, 128);
  std::vector<double> across(width);
  for (std::uint32_t x = 0; x < width; ++x) across[x] = 60 * std::sin((x + 6.0 * n) / 41.0);
  std::uint32_t state = 12345u + static_cast<std::uint32_t>(n);
  for (std::uint32_t y = 0; y < height; ++y) {
    const double down = std::cos((y + 4.0 * n) / 33.0);
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      nv12[std::size_t{y} * width + x] = static_cast<std::uint8_t>(128 + across[x] * down + (state >> 29));
    }
  }
  return nv12;
}

struct H264Case {
  std::uint32_t width, height, bitrate;
};

// libx264 alone: what the encoder itself costs.
double LibavcodecMsPerFrame(const H264Case& c, const std::vector<std::vector<std::uint8_t>>& pictures) {
  lomund::bench::Libx264Alone encoder(c.width, c.height, c.bitrate, 0);
  return OursMsPerFrame([&](int n) {
    const std::vector<std::uint8_t>& picture = pictures[n % kDistinctFrames];
    encoder.Encode(picture.data(), picture.size(), n * 333'333);
  });
}

void BM_H264BesideFfmpegX264(benchmark::State& state, H264Case c) {
  PinToCores(2);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int n = 0; n < kDistinctFrames; ++n) pictures.push_back(Picture(c.width, c.height, n));
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const std::string path = (Scratch() / ("frames-" + size + ".nv12")).string();
  {
    std::ofstream file(path, std::ios::binary);
    for (const auto& picture : pictures) file.write(reinterpret_cast<const char*>(picture.data()), picture.size());
  }

  lomund::encode::H264EncoderConfig config;
  config.width = c.width;
  config.height = c.height;
  config.bitrate_bps = c.bitrate;
  auto ours = [&] {
    auto encoder = lomund::encode::CreateH264Encoder(config);
    std::vector<lomund::encode::EncodedFrame> out;
    return OursMsPerFrame([&](int n) {
      out.clear();
      encoder->Encode(pictures[n % kDistinctFrames], n * 333'333, out);
    });
  };

  const std::string rate = std::to_string(c.bitrate);
  const std::vector<std::string> input = {"-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt", "nv12",
                                          "-s",           size, "-r", "30",       "-i",       path};
  const std::vector<std::string> encode = {
      "-c:v", "libx264", "-preset",      "veryfast",   "-tune",       "zerolatency", "-profile:v", "main",
      "-b:v", rate,      "-maxrate",     rate,         "-bufsize",    rate,          "-g",         "60",
      "-bf",  "0",       "-x264-params", "scenecut=0", "-forced-idr", "1",           "-flags",     "+global_header"};
  Compare(
      state, ours,
      [&] {
        return FfmpegMsPerFrame(Taskset(2), input, encode, {"-c:v", "wrapped_avframe"});
      },
      [&] { return LibavcodecMsPerFrame(c, pictures); });
}
BENCHMARK_CAPTURE(BM_H264BesideFfmpegX264, 720p30, H264Case{1280, 720, 6'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_H264BesideFfmpegX264, 1080p30, H264Case{1920, 1080, 8'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
