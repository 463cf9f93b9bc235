// The encoders beside ffmpeg doing the same work, in one run:
// - ToNv12 from 1920x1080 BGRA into 1280x720 NV12 against ffmpeg's scale
//   filter (bilinear, BT.709 limited range, one thread);
// - H.264 at 720p30 and 1080p30 in software on two cores against
//   `ffmpeg -c:v libx264` with the same settings.
// ffmpeg's figure is its run with the work minus the same run without it,
// divided by the frames, so start-up and reading the input cancel out. Each
// row gives wall ms per frame (Time) and CPU ms per frame of all threads
// (cpu_ms); the ffmpeg rows add ours over ffmpeg's for both.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>

#include "lomund/encode/h264_encoder.h"
#include "lomund/encode/video_processor.h"
#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"

namespace {

using lomund::platform::gfx::PixelFormat;

constexpr int kFfmpegFrames = 600;
constexpr int kDistinctFrames = 30;

const lomund::test::TempDir& Scratch() {
  static const lomund::test::TempDir dir;
  return dir;
}

struct Times {
  double wall = NAN;
  double cpu = NAN;
};

// What `ffmpeg -benchmark` reports: wall time (rtime) and CPU time of all its
// threads (utime + stime), in seconds.
Times FfmpegSeconds(const std::vector<std::string>& command) {
  lomund::test::ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  const lomund::test::ProcessResult result = lomund::test::RunProcess(command, options);
  const std::string output = result.out + result.err;
  std::smatch match;
  const std::regex pattern("utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s");
  if (result.exit_code != 0 || !std::regex_search(output, match, pattern)) return {};
  return {std::stod(match[3]), std::stod(match[1]) + std::stod(match[2])};
}

// ms per frame of `work` in ffmpeg, over the same run with `baseline`.
Times FfmpegMsPerFrame(std::vector<std::string> prefix, const std::vector<std::string>& input,
                       const std::vector<std::string>& work, const std::vector<std::string>& baseline) {
  prefix.insert(prefix.end(), {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-benchmark"});
  auto run = [&](const std::vector<std::string>& middle) {
    std::vector<std::string> command = prefix;
    command.insert(command.end(), input.begin(), input.end());
    command.insert(command.end(), middle.begin(), middle.end());
    command.insert(command.end(), {"-frames:v", std::to_string(kFfmpegFrames), "-f", "null", "-"});
    return FfmpegSeconds(command);
  };
  const Times with = run(work), without = run(baseline);
  return {(with.wall - without.wall) * 1000 / kFfmpegFrames, (with.cpu - without.cpu) * 1000 / kFfmpegFrames};
}

// Our ms per frame of each comparison, kept for the ffmpeg row that follows.
std::map<std::string, Times>& OursMs() {
  static std::map<std::string, Times> ms;
  return ms;
}

// Reports ffmpeg's wall ms per frame as the iteration time, its CPU ms per
// frame, and ours over ffmpeg's for both.
void Report(benchmark::State& state, const std::string& key, Times ffmpeg) {
  for (auto _ : state) state.SetIterationTime(ffmpeg.wall / 1000);
  state.counters["cpu_ms"] = ffmpeg.cpu;
  const auto ours = OursMs().find(key);
  if (ours == OursMs().end()) return;
  state.counters["wall_ratio"] = ours->second.wall / ffmpeg.wall;
  state.counters["cpu_ratio"] = ours->second.cpu / ffmpeg.cpu;
}

double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Wall and CPU time (all threads) of the benchmark loop, per iteration.
class Stopwatch {
 public:
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(ProcessCpuMs()) {}
  Times PerIteration(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    const Times times{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count() / n,
                      (ProcessCpuMs() - cpu_) / n};
    state.counters["cpu_ms"] = times.cpu;
    return times;
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// Both sides of a comparison run on the same cores: one for scaling, two for
// H.264 (so libx264 picks the same threads).
void PinToCores(int count) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  for (int core = 0; core < count; ++core) CPU_SET(core, &cores);
  sched_setaffinity(0, sizeof cores, &cores);
}

const std::vector<std::string> kOneCore = {"/usr/bin/taskset", "-c", "0"};
const std::vector<std::string> kTwoCores = {"/usr/bin/taskset", "-c", "0,1"};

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

void BM_ToNv12_1080p_to_720p(benchmark::State& state) {
  PinToCores(1);
  const auto device = lomund::platform::gfx::CreateGraphicsDevice();
  lomund::platform::gfx::TexturePtr source;
  device->CreateTexture2D(PixelFormat::Bgra, 1920, 1080, &source);
  const std::vector<std::uint8_t> bgra = GradientBgra(1920, 1080);
  for (std::uint32_t y = 0; y < 1080; ++y) {
    std::copy_n(bgra.data() + std::size_t{y} * 1920 * 4, 1920 * 4,
                source->bytes().data() + std::size_t{y} * source->pitch());
  }
  auto processor = lomund::encode::CreateVideoProcessor(device.get(), 1280, 720);
  const Stopwatch stopwatch;
  for (auto _ : state) benchmark::DoNotOptimize(processor->ToNv12(source.get()));
  OursMs()["scale"] = stopwatch.PerIteration(state);
}
BENCHMARK(BM_ToNv12_1080p_to_720p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegScaleFilter_1080p_to_720p(benchmark::State& state) {
  const std::string path = (Scratch() / "frame.bgra").string();
  {
    const std::vector<std::uint8_t> bgra = GradientBgra(1920, 1080);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bgra.data()), bgra.size());
  }
  const std::vector<std::string> input = {
      "-threads", "1",        "-filter_threads", "1",    "-stream_loop", "-1",
      "-f",       "rawvideo", "-pix_fmt",        "bgra", "-s",           "1920x1080",
      "-i",       path};
  Report(state, "scale",
         FfmpegMsPerFrame({}, input,
                          {"-vf", "scale=1280:720:flags=bilinear:out_color_matrix=bt709:out_range=tv,format=nv12"},
                          {"-vf", "null"}));
}
BENCHMARK(BM_FfmpegScaleFilter_1080p_to_720p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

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

std::vector<std::vector<std::uint8_t>> Pictures(const H264Case& c) {
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int n = 0; n < kDistinctFrames; ++n) pictures.push_back(Picture(c.width, c.height, n));
  return pictures;
}

void BM_H264(benchmark::State& state, H264Case c) {
  PinToCores(2);
  const auto pictures = Pictures(c);
  lomund::encode::H264EncoderConfig config;
  config.width = c.width;
  config.height = c.height;
  config.bitrate_bps = c.bitrate;
  auto encoder = lomund::encode::CreateH264Encoder(config);
  std::vector<lomund::encode::EncodedFrame> out;
  std::int64_t n = 0;
  const Stopwatch stopwatch;
  for (auto _ : state) {
    out.clear();
    encoder->Encode(pictures[n % kDistinctFrames], n * 333'333, out);
    ++n;
  }
  OursMs()[std::to_string(c.height)] = stopwatch.PerIteration(state);
}
BENCHMARK_CAPTURE(BM_H264, 720p30, H264Case{1280, 720, 6'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(600);
BENCHMARK_CAPTURE(BM_H264, 1080p30, H264Case{1920, 1080, 8'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(600);

void BM_FfmpegX264(benchmark::State& state, H264Case c) {
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const std::string path = (Scratch() / ("frames-" + size + ".nv12")).string();
  {
    std::ofstream file(path, std::ios::binary);
    for (const auto& picture : Pictures(c)) file.write(reinterpret_cast<const char*>(picture.data()), picture.size());
  }
  const std::string rate = std::to_string(c.bitrate);
  const std::vector<std::string> input = {"-stream_loop", "-1", "-f", "rawvideo", "-pix_fmt", "nv12",
                                          "-s",           size, "-r", "30",       "-i",       path};
  const std::vector<std::string> encode = {
      "-c:v", "libx264", "-preset",      "veryfast",   "-tune",       "zerolatency", "-profile:v", "main",
      "-b:v", rate,      "-maxrate",     rate,         "-bufsize",    rate,          "-g",         "60",
      "-bf",  "0",       "-x264-params", "scenecut=0", "-forced-idr", "1",           "-flags",     "+global_header"};
  Report(state, std::to_string(c.height), FfmpegMsPerFrame(kTwoCores, input, encode, {"-c:v", "wrapped_avframe"}));
}
BENCHMARK_CAPTURE(BM_FfmpegX264, 720p30, H264Case{1280, 720, 6'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_FfmpegX264, 1080p30, H264Case{1920, 1080, 8'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
