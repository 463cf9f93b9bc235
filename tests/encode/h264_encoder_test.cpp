// The H.264 encoder on the real libx264: access units, times, keyframes and
// parameter sets, what ffprobe and a decoder make of the stream, rate control,
// keyframe requests, the texture path and the checks.

#include "lomund/encode/h264_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "error_text.h"
#include "lomund/test/log_capture.h"
#include "lomund/error.h"
#include "lomund/media/annex_b.h"
#include "lomund/test/ffmpeg.h"
#include "lomund/test/temp_dir.h"

namespace lomund::encode {
namespace {

using platform::gfx::PixelFormat;
using test::ErrorText;
using lomund::test::LogCapture;
using testing::EndsWith;

// One picture at 30 per second in 100 ns units: 10,000,000 / 30 = 333,333.33, truncated to
// 333,333.
constexpr std::int64_t kFrame100ns = 333'333;

// Two seconds at 30/1 puts a keyframe every 60 pictures, which is the `n % 60` the 720p test
// expects.
H264EncoderConfig Config(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate) {
  H264EncoderConfig config;
  config.width = width;
  config.height = height;
  config.fps_numerator = 30;
  config.fps_denominator = 1;
  config.bitrate_bps = bitrate;
  config.keyframe_interval_seconds = 2;
  config.profile = H264Profile::Main;
  return config;
}

// Moving waves with a sliding block of fine black and white squares, like
// text on a screen: different in every frame.
std::vector<std::uint8_t> MovingPicture(std::uint32_t width, std::uint32_t height, int n) {
  // Luma is the product across[x] * down[y], at most 70 * 1 away from 128, so it stays in 58..198
  // and fits a byte.
  std::vector<double> across(width), down(height);
  for (std::uint32_t x = 0; x < width; ++x) across[x] = 70 * std::sin((x + 4.0 * n) / 37.0);
  for (std::uint32_t y = 0; y < height; ++y) down[y] = std::cos((y + 3.0 * n) / 29.0);
  std::vector<std::uint8_t> nv12(std::size_t{width} * height * 3 / 2);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      nv12[std::size_t{y} * width + x] = static_cast<std::uint8_t>(128 + across[x] * down[y]);
    }
  }
  // The block steps 5 pixels to the right per picture and wraps within the left half. At width
  // 1280, `left` cycles over 0..639, so the block, width/4 = 320 wide, ends by column 959.
  const std::uint32_t left = (5u * n) % (width / 2), top = height / 4;
  for (std::uint32_t y = top; y < top + height / 4; ++y) {
    for (std::uint32_t x = left; x < left + width / 4; ++x) {
      // A checkerboard of 4 x 4 cells alternating between the limits of video-range luma, 235 and
      // 16.
      nv12[std::size_t{y} * width + x] = ((x - left) / 4 + (y - top) / 4) % 2 == 0 ? 235 : 16;
    }
  }
  // The interleaved chroma plane follows the luma: height/2 rows of `width` bytes, each row
  // holding U,V pairs.
  std::uint8_t* chroma = nv12.data() + std::size_t{width} * height;
  for (std::uint32_t y = 0; y < height / 2; ++y) {
    const auto cr = static_cast<std::uint8_t>(128 + 40 * std::cos((y + n) / 19.0));
    for (std::uint32_t x = 0; x < width / 2; ++x) {
      // U follows the same horizontal wave at half strength, and V varies only by row and picture.
      chroma[std::size_t{y} * width + 2 * x] = static_cast<std::uint8_t>(128 + across[x] / 2);
      chroma[std::size_t{y} * width + 2 * x + 1] = cr;
    }
  }
  return nv12;
}

// Noise over the moving waves: more detail than the bit rate can carry.
std::vector<std::uint8_t> BusyPicture(std::uint32_t width, std::uint32_t height, int n) {
  std::vector<std::uint8_t> nv12 = MovingPicture(width, height, n);
  // Seeded from the picture number, so each picture gets its own noise, reproduced exactly on
  // every run.
  std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(n + 1);
  for (std::uint8_t& byte : nv12) {
    state = state * 1664525u + 1013904223u;
    // Half the original byte (at most 127) plus the top 7 bits of the state (at most 127) is at
    // most 254, so the sum never wraps.
    byte = static_cast<std::uint8_t>(byte / 2 + (state >> 25));
  }
  return nv12;
}

bool StartsWith(const std::vector<std::uint8_t>& data, std::span<const std::uint8_t> prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Looks at the type in the first header byte of each Annex B unit, skipping empty units.
bool HasNalType(std::span<const std::uint8_t> data, std::uint8_t type) {
  for (const auto& nal : media::SplitAnnexB(data)) {
    if (!nal.empty() && media::NalType(nal[0]) == type) return true;
  }
  return false;
}

TEST(H264Encoder, MainProfileStreamAt720p) {
  constexpr std::uint32_t kWidth = 1280, kHeight = 720;
  constexpr int kFrames = 150;
  auto encoder = CreateH264Encoder(Config(kWidth, kHeight, 6'000'000));
  EXPECT_FALSE(encoder->hardware());
  EXPECT_EQ(encoder->name(), "libx264");

  lomund::test::TempDir dir;
  std::ofstream source(dir / "source.nv12", std::ios::binary);
  std::ofstream stream(dir / "stream.h264", std::ios::binary);
  std::vector<EncodedFrame> units;
  for (int n = 0; n < kFrames; ++n) {
    const std::vector<std::uint8_t> picture = MovingPicture(kWidth, kHeight, n);
    source.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    const std::size_t before = units.size();
    encoder->Encode(picture, n * kFrame100ns, units);
    // libx264 must hand back exactly one access unit during each Encode call. Any delay inside the
    // encoder, such as reordered frames, would fail this.
    ASSERT_EQ(units.size(), before + 1) << "one access unit per picture, at once; picture " << n;
    const EncodedFrame& unit = units.back();
    EXPECT_EQ(unit.pts, n * kFrame100ns);
    EXPECT_EQ(unit.duration, kFrame100ns);
    // A keyframe every 2 s at 30 fps is one every 60 pictures: 0, 60 and 120 out of the 150.
    EXPECT_EQ(unit.keyframe, n % 60 == 0) << "picture " << n;
    if (unit.keyframe) {
      ASSERT_FALSE(encoder->sequence_header().empty());
      // The keyframe's bytes must begin with the whole sequence header, so the stream can be
      // decoded starting from any keyframe.
      EXPECT_TRUE(StartsWith(unit.data, encoder->sequence_header())) << "keyframe " << n << " led by SPS and PPS";
      EXPECT_TRUE(media::ContainsIdr(unit.data));
    } else {
      EXPECT_FALSE(HasNalType(unit.data, media::kNalTypeSps));
    }
    stream.write(reinterpret_cast<const char*>(unit.data.data()), static_cast<std::streamsize>(unit.data.size()));
  }
  encoder->Drain(units);
  // Every unit was already returned by Encode, so Drain adds none and the count stays at 150.
  EXPECT_EQ(units.size(), static_cast<std::size_t>(kFrames));
  const std::span<const std::uint8_t> header = encoder->sequence_header();
  EXPECT_TRUE(media::FirstNalTypeIs(header, media::kNalTypeSps));
  EXPECT_TRUE(HasNalType(header, media::kNalTypePps));
  source.close();
  stream.close();

  // With `-of default=nw=1`, ffprobe prints one key=value per line, which is what the substring
  // checks below rely on.
  const lomund::test::ProcessResult probe =
      lomund::test::RunFfprobe({"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=profile,has_b_frames,nb_read_frames,width,height", "-of", "default=nw=1",
                                (dir / "stream.h264").string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_THAT(probe.out, testing::HasSubstr("profile=Main\n"));
  EXPECT_THAT(probe.out, testing::HasSubstr("has_b_frames=0\n"));
  EXPECT_THAT(probe.out, testing::HasSubstr("nb_read_frames=150\n"));
  EXPECT_THAT(probe.out, testing::HasSubstr("width=1280\nheight=720\n"));

  const std::string stats = (dir / "psnr.txt").string();
  // Both inputs are retimed by frame number to 30 fps, so the psnr filter pairs decoded picture n
  // with source picture n.
  const lomund::test::ProcessResult psnr = lomund::test::RunFfmpeg(
      {"-i", (dir / "stream.h264").string(), "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1280x720", "-i",
       (dir / "source.nv12").string(), "-lavfi",
       "[0:v]setpts=N/(30*TB)[coded];[1:v]setpts=N/(30*TB)[source];[coded][source]psnr=stats_file=" + stats, "-f",
       "null", "-"});
  ASSERT_EQ(psnr.exit_code, 0) << psnr.err;
  std::istringstream lines(lomund::test::ReadFile(stats));
  double sum = 0;
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("psnr_avg:");
    ASSERT_NE(at, std::string::npos) << line;
    // Adding 9 skips the 9 characters of "psnr_avg:" to reach the number.
    sum += std::stod(line.substr(at + 9));
    ++count;
  }
  ASSERT_EQ(count, kFrames);
  RecordProperty("psnr_db", std::to_string(sum / count));
  EXPECT_GE(sum / count, 35.0);
}

// Two back-to-back requests yield a single keyframe, at picture 15. The 60-picture spacing then
// restarts there, so the next keyframe is at 75 rather than 60.
TEST(H264Encoder, RequestedKeyframeRestartsTheSpacing) {
  auto encoder = CreateH264Encoder(Config(320, 240, 500'000));
  std::vector<EncodedFrame> units;
  for (int n = 0; n < 100; ++n) {
    if (n == 15) {
      encoder->RequestKeyframe();
      encoder->RequestKeyframe();  // two requests before one picture make one keyframe
    }
    encoder->Encode(MovingPicture(320, 240, n), n * kFrame100ns, units);
  }
  ASSERT_EQ(units.size(), 100u);
  std::vector<int> keyframes;
  for (int n = 0; n < 100; ++n) {
    if (units[n].keyframe) keyframes.push_back(n);
    // The keyframe flag must agree with whether the unit actually holds an IDR slice.
    EXPECT_EQ(units[n].keyframe, media::ContainsIdr(units[n].data)) << n;
  }
  EXPECT_EQ(keyframes, (std::vector<int>{0, 15, 75}));
  EXPECT_TRUE(StartsWith(units[15].data, encoder->sequence_header()));
}

TEST(H264Encoder, BitRateFollowsTheTargetOverTenSeconds) {
  constexpr std::uint32_t kBitrate = 1'500'000;
  auto encoder = CreateH264Encoder(Config(640, 360, kBitrate));
  std::vector<EncodedFrame> units;
  for (int n = 0; n < 300; ++n) encoder->Encode(BusyPicture(640, 360, n), n * kFrame100ns, units);
  std::size_t bytes = 0;
  for (const EncodedFrame& unit : units) bytes += unit.data.size();
  // 300 pictures at 30 fps make 10 seconds, so total bits / 10 is the rate. The check allows
  // 1,500,000 ± 225,000.
  const double bits_per_second = bytes * 8.0 / 10.0;
  RecordProperty("bits_per_second", std::to_string(bits_per_second));
  EXPECT_NEAR(bits_per_second, kBitrate, kBitrate * 0.15);
}

// Pins the calling thread to one core while it lives: libx264 then encodes on
// one thread, and its output no longer depends on how threads were scheduled.
class OneCore {
 public:
  // Keeps the first CPU in the current mask and restores the saved mask in the destructor.
  OneCore() {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t saved_;
};

TEST(H264Encoder, TexturesEncodeLikeMemory) {
  // Held for the whole test, so both encoders below are made and run while pinned to one core.
  const OneCore deterministic;
  const platform::gfx::DevicePtr device = platform::gfx::CreateGraphicsDevice();
  H264EncoderConfig config = Config(320, 240, 800'000);
  auto from_memory = CreateH264Encoder(config);
  config.device = device.get();
  auto from_texture = CreateH264Encoder(config);
  ASSERT_TRUE(from_texture->gpu_input());
  EXPECT_FALSE(from_memory->gpu_input());

  platform::gfx::TexturePtr texture;
  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Nv12, 320, 240, &texture), S_OK);
  std::vector<EncodedFrame> memory_units, texture_units;
  for (int n = 0; n < 10; ++n) {
    const std::vector<std::uint8_t> picture = MovingPicture(320, 240, n);
    // 240 luma rows followed by 120 chroma rows, copied row by row because the texture's pitch may
    // be wider than 320 bytes.
    for (std::uint32_t row = 0; row < 240 + 120; ++row) {
      std::copy_n(picture.data() + std::size_t{row} * 320, 320,
                  texture->bytes().data() + std::size_t{row} * texture->pitch());
    }
    from_memory->Encode(picture, n * kFrame100ns, memory_units);
    from_texture->EncodeTexture(texture, n * kFrame100ns, texture_units);
  }
  ASSERT_EQ(memory_units.size(), texture_units.size());
  // Byte-for-byte equality of every unit, so the texture path must deliver exactly the memory
  // path's pictures.
  for (std::size_t i = 0; i < memory_units.size(); ++i) EXPECT_EQ(memory_units[i].data, texture_units[i].data) << i;
}

// The encoder reads a texture in place and keeps no reference to it once its
// encode is done, so the texture may then be written again: libx264 takes
// the picture into its own frame before the encode returns.
TEST(H264Encoder, KeepsNoReferenceToATextureAfterItsEncode) {
  const platform::gfx::DevicePtr device = platform::gfx::CreateGraphicsDevice();
  H264EncoderConfig config = Config(320, 240, 800'000);
  config.device = device.get();
  auto encoder = CreateH264Encoder(config);
  platform::gfx::TexturePtr texture;
  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Nv12, 320, 240, &texture), S_OK);
  std::vector<EncodedFrame> units;
  for (int n = 0; n < 5; ++n) {
    encoder->EncodeTexture(texture, n * kFrame100ns, units);
    // A use count of 1 means only the test's own pointer holds the texture after each encode.
    EXPECT_EQ(texture.use_count(), 1) << "picture " << n;
  }
  EXPECT_EQ(units.size(), 5u);
}

TEST(H264Encoder, FrameRatesAndKeyframeSpacing) {
  struct Case {
    std::uint32_t numerator, denominator, interval;
    std::int64_t duration;
    std::vector<int> keyframes;  // within the first 8 pictures
  };
  // 30000/1001 every 2 s puts the next keyframe near picture 60, so only picture 0 falls in the
  // first 8. 10,000,000 * 1001 / 30000 = 333,666.67, truncated to 333,666. At 4/1 every 1 s the
  // spacing is 4 pictures, each 2,500,000 long.
  const Case cases[] = {
      {30000, 1001, 2, 333'666, {0}},
      {30, 1, 0, 333'333, {0, 1, 2, 3, 4, 5, 6, 7}},  // spacing 0 gives a keyframe per picture
      {4, 1, 1, 2'500'000, {0, 4}},
  };
  for (const Case& c : cases) {
    H264EncoderConfig config = Config(160, 120, 200'000);
    config.fps_numerator = c.numerator;
    config.fps_denominator = c.denominator;
    config.keyframe_interval_seconds = c.interval;
    auto encoder = CreateH264Encoder(config);
    std::vector<EncodedFrame> units;
    for (int n = 0; n < 8; ++n) encoder->Encode(MovingPicture(160, 120, n), n * c.duration, units);
    ASSERT_EQ(units.size(), 8u);
    std::vector<int> keyframes;
    for (int n = 0; n < 8; ++n) {
      EXPECT_EQ(units[n].duration, c.duration);
      if (units[n].keyframe) keyframes.push_back(n);
    }
    EXPECT_EQ(keyframes, c.keyframes) << c.numerator << "/" << c.denominator << " every " << c.interval << " s";
  }
}

TEST(H264Encoder, HardwarePreferenceFallsBackToSoftwareOnce) {
  H264EncoderConfig config = Config(320, 240, 500'000);
  config.prefer_hardware = true;
  LogCapture log(LogLevel::Warn);
  auto encoder = CreateH264Encoder(config);
  // Said once per run, not again for every later encoder (each share).
  auto later = CreateH264Encoder(config);
  // The warning is counted across both encoders and must appear exactly once.
  EXPECT_EQ(log.Count("no usable hardware H.264 encoder; falling back to software. Expect significant CPU cost at "
                      "this resolution."),
            1);
  EXPECT_FALSE(encoder->hardware());
  EXPECT_EQ(encoder->name(), "libx264");
}

TEST(H264Encoder, ChecksAndTheirTexts) {
  const platform::gfx::DevicePtr device = platform::gfx::CreateGraphicsDevice();
  H264EncoderConfig on_device = Config(320, 240, 500'000);
  on_device.device = device.get();
  auto memory_only = CreateH264Encoder(Config(320, 240, 500'000));
  auto textured = CreateH264Encoder(on_device);
  platform::gfx::TexturePtr small, bgra;
  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Nv12, 160, 120, &small), S_OK);
  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Bgra, 320, 240, &bgra), S_OK);
  std::vector<EncodedFrame> out;

  struct Case {
    const char* name;
    std::function<void()> action;
    std::string text;
  };
  // Only the end of each error text is compared, via EndsWith, so these strings are the required
  // endings.
  const Case cases[] = {
      {"odd width", [] { CreateH264Encoder(Config(321, 240, 500'000)); },
       "check failed: config.width % 2 == 0 && config.height % 2 == 0 - NV12 requires even dimensions, got 321x240"},
      {"odd height", [] { CreateH264Encoder(Config(320, 239, 500'000)); },
       "check failed: config.width % 2 == 0 && config.height % 2 == 0 - NV12 requires even dimensions, got 320x239"},
      {"no frame rate",
       [] {
         H264EncoderConfig config = Config(320, 240, 500'000);
         config.fps_numerator = 0;
         CreateH264Encoder(config);
       },
       "check failed: config.fps_numerator > 0 && config.fps_denominator > 0 - frame rate must be positive"},
      {"no frame rate denominator",
       [] {
         H264EncoderConfig config = Config(320, 240, 500'000);
         config.fps_denominator = 0;
         CreateH264Encoder(config);
       },
       "check failed: config.fps_numerator > 0 && config.fps_denominator > 0 - frame rate must be positive"},
      {"picture one byte short", [&] { memory_only->Encode(std::vector<std::uint8_t>(320 * 240 * 3 / 2 - 1), 0, out); },
       "check failed: nv12.size() == frame_bytes_ - NV12 frame is 115199 bytes, expected 115200 for 320x240"},
      {"texture without the device path", [&] { memory_only->EncodeTexture(small, 0, out); },
       "check failed: gpu_input_ - this encoder is not on the GPU path; use Encode with system memory"},
      {"no texture", [&] { textured->EncodeTexture(nullptr, 0, out); },
       "check failed: texture != nullptr - no texture to encode"},
      {"texture of another size", [&] { textured->EncodeTexture(small, 0, out); },
       "texture is 160x120 NV12, expected NV12 320x240"},
      {"texture in BGRA", [&] { textured->EncodeTexture(bgra, 0, out); },
       "texture is 320x240 BGRA, expected NV12 320x240"},
  };
  for (const Case& c : cases) EXPECT_THAT(ErrorText(c.action), EndsWith(c.text)) << c.name;
  // None of the rejected calls may append a unit to `out`.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace lomund::encode
