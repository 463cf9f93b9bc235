// The AAC encoder: its tables and checks, its timeline rules on a scripted
// transform, and real libavcodec output decoded by ffmpeg.

#include "lomund/encode/aac_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>

#include "error_text.h"
#include "fake_transform.h"
#include "lomund/error.h"
#include "lomund/test/log_capture.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/test/ffmpeg.h"
#include "lomund/test/temp_dir.h"

namespace lomund::encode {
namespace {

using test::ErrorText;
using test::FakeTransform;
using lomund::test::LogCapture;
using test::ScriptedOutput;
using testing::EndsWith;

// 1024/48000 s is 213,333.33 in 100 ns units, and the fraction is dropped.
constexpr std::int64_t kBlock100ns = 213'333;  // 1024 samples at 48 kHz

AacEncoderConfig Stereo48k(std::uint32_t bitrate = 128'000) { return {48000, 2, bitrate}; }

// Registers the one fake transform under the audio encoder category, so CreateAacEncoder drives
// the fake while a Catalog is alive. The libavcodec tests further down make no Catalog.
class Catalog : public test::FakeCatalog {
 public:
  explicit Catalog(std::shared_ptr<FakeTransform> transform)
      : FakeCatalog(platform::codec::MFT_CATEGORY_AUDIO_ENCODER, {std::move(transform)}) {}
};

// Interleaved frames with every sample at one value, so each converted block can be checked by its
// first and last sample.
std::vector<float> Samples(std::size_t frames, std::uint32_t channels, float value = 0.25f) {
  return std::vector<float>(frames * channels, value);
}

// Reads the submitted bytes back as native-endian 16-bit samples. An odd last byte would be
// dropped.
std::vector<std::int16_t> Pcm(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

// The second value is bytes per second: the nearest of 12000, 16000, 20000 and 24000 to bits / 8.
// 112000 bits is 14000 bytes, midway between 12000 and 16000, so it goes to the lower, while
// 112008 (14001) goes up. Anything outside the range lands on its nearer end.
TEST(AacEncoder, NearestOfferedBitrate) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 12000},      {96000, 12000},  {112000, 12000},  // a tie keeps the lower rate
      {112008, 16000}, {128000, 16000}, {144000, 16000},         {160000, 20000},
      {176000, 20000}, {184000, 24000}, {4'000'000'000u, 24000},
  };
  for (const auto& [bits, bytes] : cases) EXPECT_EQ(NearestAacBitrate(bits), bytes) << bits;
}

// Samples are scaled by 32767 and rounded to nearest, so 0.5 gives 16383.5 and then 16384.
// Out-of-range values and infinities clamp to plus or minus 32767, never -32768, and NaN of either
// sign gives 0.
TEST(AacEncoder, FloatToPcm16Conversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  const std::pair<float, std::int16_t> cases[] = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16384},     {0.0f, 0},           {-0.5f, -16384},
      {nan, 0},      {-nan, 0},       {infinity, 32767}, {-infinity, -32767}, {1.0f / 32767, 1},
  };
  for (const auto& [sample, pcm] : cases) EXPECT_EQ(FloatToPcm16(sample), pcm) << sample;
}

TEST(AacEncoder, ChecksAndTheirTexts) {
  auto fake = std::make_shared<FakeTransform>();
  Catalog catalog(fake);
  auto encoder = CreateAacEncoder(Stereo48k());
  std::vector<EncodedAudioFrame> out;
  // ErrorText runs each action and returns the text it failed with, and only the ends are
  // compared. 961 interleaved samples leave one sample over for two channels.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] {
         CreateAacEncoder({32000, 2, 128000});
       },
       "check failed: config.sample_rate == 44100 || config.sample_rate == 48000 - the AAC encoder takes 44100 "
       "or 48000 Hz, not 32000"},
      {[] {
         CreateAacEncoder({48000, 3, 128000});
       },
       "check failed: config.channels == 1 || config.channels == 2 - 3 channels is outside what we share"},
      {[&] { encoder->Encode(std::vector<float>(961), 0, out); },
       "check failed: interleaved.size() % config_.channels == 0 - 961 samples is not a whole number of 2-channel "
       "frames"},
  };
  for (const auto& [action, text] : cases) EXPECT_THAT(ErrorText(action), EndsWith(text));
  // The failing Encode hit its check before any block reached the transform.
  EXPECT_TRUE(fake->inputs.empty());
}

TEST(AacEncoder, SnapsTheBitrateAndSaysSo) {
  // 112 kbps is 14000 bytes per second, a tie, so it snaps down to 96 kbps and logs why. 128 kbps
  // is offered and logs no such line. Either way the transform's output type carries the snapped
  // rate in bytes.
  for (const auto& [bits, line, snapped] : {std::tuple{112000u, true, 96000u}, std::tuple{128000u, false, 128000u}}) {
    auto fake = std::make_shared<FakeTransform>();
    Catalog catalog(fake);
    LogCapture log(LogLevel::Info);
    auto encoder = CreateAacEncoder(Stereo48k(bits));
    EXPECT_EQ(log.Count("kbps is not offered by the AAC encoder"), line ? 1 : 0) << bits;
    if (line) {
      EXPECT_EQ(log.Count("112 kbps is not offered by the AAC encoder; using 96"), 1);
    }
    EXPECT_EQ(log.Count(fmt::format("fake 0 - AAC-LC 48000 Hz, 2 ch, {} kbps", snapped / 1000)), 1);
    EXPECT_EQ(encoder->bitrate_bps(), snapped);
    std::uint32_t rate = 0;
    fake->output_type->GetUINT32(platform::codec::MF_MT_AUDIO_AVG_BYTES_PER_SECOND, &rate);
    EXPECT_EQ(rate, snapped / 8);
  }
}

TEST(AacEncoder, BlocksOf1024FramesAtTheFirstBuffersTime) {
  auto fake = std::make_shared<FakeTransform>();
  Catalog catalog(fake);
  auto encoder = CreateAacEncoder(Stereo48k());
  std::vector<EncodedAudioFrame> out;
  const std::int64_t start = 7'000'000;
  // Two buffers of 480 frames make 960, short of a block. Nothing is submitted until the third
  // buffer brings the count to 1440.
  encoder->Encode(Samples(480, 2, 0.5f), start, out);
  encoder->Encode(Samples(480, 2, 0.5f), start + 100'000, out);
  EXPECT_TRUE(fake->inputs.empty());
  encoder->Encode(Samples(480, 2, -0.5f), start + 200'000, out);
  ASSERT_EQ(fake->inputs.size(), 1u);
  // The block is stamped with the first buffer's time, not the third's.
  EXPECT_EQ(fake->inputs[0].time, start);
  std::vector<std::int16_t> pcm = Pcm(fake->inputs[0].bytes);
  ASSERT_EQ(pcm.size(), 2048u);
  EXPECT_EQ(pcm[0], 16384);
  // Frame 960 is the first frame of the third buffer, where the sign flips.
  EXPECT_EQ(pcm[2 * 960], -16384);

  // 416 frames are kept; the drain pads them with 608 frames of silence.
  encoder->Drain(out);
  ASSERT_EQ(fake->inputs.size(), 2u);
  // The padded block follows the first by exactly one block's duration.
  EXPECT_EQ(fake->inputs[1].time, start + kBlock100ns);
  pcm = Pcm(fake->inputs[1].bytes);
  ASSERT_EQ(pcm.size(), 2048u);
  EXPECT_EQ(pcm[2 * 415 + 1], -16384);
  EXPECT_TRUE(std::all_of(pcm.begin() + 2 * 416, pcm.end(), [](std::int16_t v) { return v == 0; }));
  EXPECT_EQ(fake->messages.back(), platform::codec::MFT_MESSAGE_COMMAND_DRAIN);

  encoder->Drain(out);  // nothing left over: only drains
  EXPECT_EQ(fake->inputs.size(), 2u);
}

// The second buffer's 100 frames are still held, so the third buffer's expected time is where the
// next block would start, kBlock100ns. An offset of 50 ms either way is absorbed. An offset of 150
// ms either way drops the held frames, restarts the timeline at the buffer's own time, and logs
// the offset in milliseconds.
TEST(AacEncoder, DiscontinuityRule) {
  struct Case {
    std::int64_t lateness;  // of the third buffer against its expected time
    bool resynchronised;
    const char* line;
  };
  const Case cases[] = {
      {500'000, false, nullptr},
      {-500'000, false, nullptr},
      {1'500'000, true, "150 ms timestamp discontinuity, resynchronising"},
      {-1'500'000, true, "-150 ms timestamp discontinuity, resynchronising"},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeTransform>();
    Catalog catalog(fake);
    auto encoder = CreateAacEncoder(Stereo48k());
    std::vector<EncodedAudioFrame> out;
    encoder->Encode(Samples(1024, 2), 0, out);           // one block at 0
    encoder->Encode(Samples(100, 2), kBlock100ns, out);  // kept, not yet counted
    const std::int64_t late = kBlock100ns + c.lateness;
    LogCapture log(LogLevel::Warn);
    encoder->Encode(Samples(1024, 2), late, out);
    ASSERT_EQ(fake->inputs.size(), 2u);
    if (c.resynchronised) {
      EXPECT_EQ(log.Count(c.line), 1);
      EXPECT_EQ(fake->inputs[1].time, late) << "the leftover is dropped and the timeline starts again";
    } else {
      EXPECT_EQ(log.Count("discontinuity"), 0);
      EXPECT_EQ(fake->inputs[1].time, kBlock100ns) << "appended as if continuous";
    }
  }
}

// A transform failure after some blocks went in: those blocks are never
// submitted again; the one not yet submitted goes in with the next buffer.
TEST(AacEncoder, AFailureLeavesOnlyTheUnsubmittedSoundPending) {
  auto fake = std::make_shared<FakeTransform>();
  Catalog catalog(fake);
  auto encoder = CreateAacEncoder(Stereo48k());
  // Scripted pulls: the first block yields one unit, then the transform asks for more input, then
  // the pull after the second block fails.
  fake->outputs.push_back({S_OK, {1}, std::nullopt, std::nullopt, false});
  fake->outputs.push_back({MF_E_TRANSFORM_NEED_MORE_INPUT, {}, std::nullopt, std::nullopt, false});
  fake->outputs.push_back({E_FAIL, {}, std::nullopt, std::nullopt, false});  // while the second block's unit is pulled
  std::vector<float> three_blocks;
  for (const float value : {0.125f, 0.25f, 0.375f}) {
    const std::vector<float> block = Samples(1024, 2, value);
    three_blocks.insert(three_blocks.end(), block.begin(), block.end());
  }
  std::vector<EncodedAudioFrame> out;
  const std::int64_t start = 1'000'000;
  // Three blocks arrive in one buffer. The first two are submitted before the failure throws, and
  // the one unit already pulled stays in out.
  EXPECT_THROW(encoder->Encode(three_blocks, start, out), lomund::HrError);
  EXPECT_EQ(fake->inputs.size(), 2u);
  EXPECT_EQ(out.size(), 1u);

  // This buffer starts exactly where the third block would, so there is no discontinuity. The held
  // third block and this one go in as inputs 2 and 3.
  encoder->Encode(Samples(1024, 2, 0.5f), start + 3 * kBlock100ns, out);
  ASSERT_EQ(fake->inputs.size(), 4u);
  // 0.125, 0.25, 0.375 and 0.5 times 32767, rounded.
  const std::int16_t expected[] = {4096, 8192, 12288, 16384};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::vector<std::int16_t> pcm = Pcm(fake->inputs[i].bytes);
    ASSERT_EQ(pcm.size(), 2048u);
    EXPECT_EQ(pcm.front(), expected[i]) << "input " << i;
    EXPECT_EQ(pcm.back(), expected[i]) << "input " << i;
    // Rounded to the nearest 100 ns, as every media time is.
    EXPECT_EQ(fake->inputs[i].time, start + (static_cast<std::int64_t>(i) * 1024 * 10'000'000 + 24'000) / 48000)
        << "input " << i;
  }
}

TEST(AacEncoder, EmptyBufferChangesNothing) {
  auto fake = std::make_shared<FakeTransform>();
  Catalog catalog(fake);
  auto encoder = CreateAacEncoder(Stereo48k());
  std::vector<EncodedAudioFrame> out;
  // An empty buffer sets no time, so the first block is stamped 1000, not 5.
  encoder->Encode({}, 5, out);
  encoder->Encode(Samples(1024, 2), 1000, out);
  ASSERT_EQ(fake->inputs.size(), 1u);
  EXPECT_EQ(fake->inputs[0].time, 1000);
}

TEST(AacEncoder, ConfigFromTheUserDataAndUnitTimes) {
  auto fake = std::make_shared<FakeTransform>();
  fake->provides_samples = false;
  fake->user_data = {0, 0, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x90};
  Catalog catalog(fake);
  auto encoder = CreateAacEncoder(Stereo48k());
  // The config reported here is the one the fake's user_data supplies.
  EXPECT_THAT(encoder->audio_specific_config(), testing::ElementsAre(0x11, 0x90));

  // Units without a time are counted from the current anchor.
  std::vector<EncodedAudioFrame> out;
  // A unit with no time of its own takes the time of its block, counted from the anchor, and one
  // block's duration.
  fake->outputs.push_back({S_OK, {1}, std::nullopt, std::nullopt, false});
  encoder->Encode(Samples(1024, 2), 4'000'000, out);
  fake->outputs.push_back({S_OK, {2}, std::nullopt, std::nullopt, false});
  encoder->Encode(Samples(1024, 2), 4'000'000 + kBlock100ns, out);
  fake->outputs.push_back({S_OK, {3}, std::nullopt, std::nullopt, false});
  // 90,000,000 is far from the expected time, so the timeline restarts and the untimed unit takes
  // the new anchor.
  encoder->Encode(Samples(1024, 2), 90'000'000, out);
  fake->outputs.push_back({S_OK, {4}, 123, 456, false});
  fake->outputs.push_back({S_OK, {}, 1, 1, false});  // an empty unit ends the pulling and is dropped
  fake->outputs.push_back({S_OK, {5}, 2, 2, false});
  encoder->Encode(Samples(1024, 2), 90'000'000 + kBlock100ns, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].pts, 4'000'000);
  EXPECT_EQ(out[1].pts, 4'000'000 + kBlock100ns);
  EXPECT_EQ(out[2].pts, 90'000'000);
  EXPECT_EQ(out[0].duration, kBlock100ns);
  // A unit that carries its own time and duration keeps them.
  EXPECT_EQ(out[3].pts, 123);
  EXPECT_EQ(out[3].duration, 456);
}

// The ADTS header of one AAC-LC unit at 48 kHz (index 3) or 44.1 kHz (4).
std::vector<std::uint8_t> Adts(std::span<const std::uint8_t> unit, std::uint32_t sample_rate, std::uint32_t channels) {
  const std::uint32_t index = sample_rate == 48000 ? 3 : 4;
  const std::size_t length = unit.size() + 7;
  std::vector<std::uint8_t> out = {0xFF,
                                   0xF1,
                                   static_cast<std::uint8_t>((1 << 6) | (index << 2) | (channels >> 2)),
                                   static_cast<std::uint8_t>(((channels & 3) << 6) | (length >> 11)),
                                   static_cast<std::uint8_t>(length >> 3),
                                   static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
                                   0xFC};
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// The units of a 48 kHz stereo stream, framed as ADTS and decoded by ffmpeg,
// which has no priming information there and plays every unit's samples.
std::vector<float> DecodeLeftChannel(const std::vector<EncodedAudioFrame>& units) {
  lomund::test::TempDir dir;
  {
    // The stream is closed at the end of this block, so ffmpeg reads every byte.
    std::ofstream adts(dir / "units.aac", std::ios::binary);
    for (const EncodedAudioFrame& unit : units) {
      const std::vector<std::uint8_t> framed = Adts(unit.data, 48000, 2);
      adts.write(reinterpret_cast<const char*>(framed.data()), static_cast<std::streamsize>(framed.size()));
    }
  }
  const lomund::test::ProcessResult decoded = lomund::test::RunFfmpeg(
      {"-i", (dir / "units.aac").string(), "-f", "f32le", "-ac", "2", "-ar", "48000", (dir / "units.f32").string()});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  const std::string raw = lomund::test::ReadFile(dir / "units.f32");
  std::vector<float> interleaved(raw.size() / 4);
  std::memcpy(interleaved.data(), raw.data(), interleaved.size() * 4);
  std::vector<float> left;
  for (std::size_t i = 0; i < interleaved.size(); i += 2) left.push_back(interleaved[i]);
  return left;
}

// The Goertzel recurrence returns the squared magnitude of the samples' component at one
// frequency. It is used only to compare frequencies against each other.
double Goertzel(const std::vector<float>& samples, double frequency, double sample_rate) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sample_rate);
  double s1 = 0, s2 = 0;
  for (const float sample : samples) {
    const double s = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

TEST(AacEncoder, SineThroughLibavcodecDecodesAtItsFrequencyAndLevel) {
  constexpr double kAmplitude = 0.5;
  auto encoder = CreateAacEncoder(Stereo48k());
  EXPECT_THAT(encoder->audio_specific_config(), testing::ElementsAre(0x11, 0x90));
  const media::Bytes expected = media::MakeAacLcAudioSpecificConfig(48000, 2);
  EXPECT_TRUE(std::ranges::equal(encoder->audio_specific_config(), expected));

  const std::int64_t start = 50'000'000;
  std::vector<EncodedAudioFrame> units;
  std::vector<float> buffer(480 * 2);
  // 200 buffers of 480 frames make 96,000 frames, which is 93.75 blocks, so the drain pads a 94th.
  for (int i = 0; i < 200; ++i) {  // 2 s in buffers of 10 ms
    for (int n = 0; n < 480; ++n) {
      const double t = (i * 480 + n) / 48000.0;
      buffer[2 * n] = buffer[2 * n + 1] = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    encoder->Encode(buffer, start + i * 100'000, units);
  }
  encoder->Drain(units);
  ASSERT_EQ(units.size(), 95u) << "94 blocks and the encoder's trailing unit";
  EXPECT_EQ(units[0].pts, start - kBlock100ns) << "the first unit holds the encoder's priming";
  for (std::size_t i = 1; i < units.size(); ++i) {
    const std::int64_t step = units[i].pts - units[i - 1].pts;
    // Block times are rounded from the frame count, so with 213,333.33 per block a step is
    // sometimes one more.
    EXPECT_TRUE(step == kBlock100ns || step == kBlock100ns + 1) << i << ": " << step;
    EXPECT_EQ(units[i].duration, kBlock100ns);
  }

  const std::vector<float> samples = DecodeLeftChannel(units);
  ASSERT_GE(samples.size(), 96000u);
  // Frames 12000 to 84000 skip a quarter second at each end, away from the priming and the padded
  // tail.
  const std::vector<float> middle(samples.begin() + 12000, samples.begin() + 84000);  // 1.5 s

  double sum = 0;
  for (const float sample : middle) sum += double{sample} * sample;
  const double level_db = 20 * std::log10(std::sqrt(sum / middle.size()));
  // A sine of amplitude 0.5 has an RMS of 0.5/√2, about -9.03 dB, and the decode may differ from
  // that by up to 1 dB.
  const double expected_db = 20 * std::log10(kAmplitude / std::sqrt(2.0));
  EXPECT_NEAR(level_db, expected_db, 1.0);

  double peak_frequency = 0, peak = 0;
  // Scans 100 Hz to 8 kHz in 50 Hz steps, and the strongest must be the 1 kHz tone.
  for (double frequency = 100; frequency <= 8000; frequency += 50) {
    const double power = Goertzel(middle, frequency, 48000);
    if (power > peak) {
      peak = power;
      peak_frequency = frequency;
    }
  }
  EXPECT_EQ(peak_frequency, 1000);
}

// A tone that starts after some silence, encoded in 10 ms buffers: the time
// of the decoded onset, read from the stamp of the unit that holds it, is
// the time at which the tone went in.
TEST(AacEncoder, UnitsAreTimedByTheSoundTheyDecodeTo) {
  // Ten blocks and 300 frames of silence, then half a second of tone.
  constexpr std::size_t kOnset = 10 * 1024 + 300;
  constexpr std::size_t kFrames = kOnset + 24000;
  auto encoder = CreateAacEncoder(Stereo48k());
  const std::int64_t start = 50'000'000;
  std::vector<EncodedAudioFrame> units;
  std::vector<float> buffer(480 * 2);
  // Steps of 480 run to 34,560 frames in 72 buffers, a little past kFrames.
  for (std::size_t first = 0; first < kFrames; first += 480) {
    for (std::size_t n = 0; n < 480; ++n) {
      const std::size_t i = first + n;
      const double t = (static_cast<double>(i) - kOnset) / 48000.0;
      // The 0.5 radian phase puts the tone's first sample at about 0.24. That is already above the
      // 0.2 threshold used below, so the onset is found on its first frame.
      buffer[2 * n] = buffer[2 * n + 1] = i < kOnset ? 0.0f : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t + 0.5));
    }
    // Buffer times come from the frame index, truncated to 100 ns.
    encoder->Encode(buffer, start + static_cast<std::int64_t>(first) * 10'000'000 / 48000, units);
  }
  encoder->Drain(units);

  const std::vector<float> samples = DecodeLeftChannel(units);
  // ffmpeg plays all 1024 samples of every unit, priming included. A decoded sample index
  // therefore maps to a unit and an offset within it.
  ASSERT_EQ(samples.size(), units.size() * 1024);
  const auto loud = std::ranges::find_if(samples, [](float x) { return std::abs(x) > 0.2f; });
  ASSERT_NE(loud, samples.end());
  const auto decoded = static_cast<std::size_t>(loud - samples.begin());
  // The unit's stamp plus the offset within the unit, in 100 ns.
  const std::int64_t heard = units[decoded / 1024].pts + static_cast<std::int64_t>(decoded % 1024) * 10'000'000 / 48000;
  const std::int64_t played = start + static_cast<std::int64_t>(kOnset) * 10'000'000 / 48000;
  // 20,000 units is 2 ms, under a tenth of a block.
  EXPECT_NEAR(static_cast<double>(heard - played), 0.0, 20'000.0) << "100 ns units; one block is 213,333";
}

TEST(AacEncoder, MonoAt44100) {
  auto encoder = CreateAacEncoder({44100, 1, 96000});
  EXPECT_THAT(encoder->audio_specific_config(), testing::ElementsAre(0x12, 0x08));
  std::vector<EncodedAudioFrame> units;
  // 4096 mono frames are exactly four blocks, so the drain adds no padding.
  encoder->Encode(Samples(4096, 1, 0.1f), 0, units);
  encoder->Drain(units);
  // Four blocks plus the unit holding the priming, which starts one block before time 0.
  ASSERT_EQ(units.size(), 5u);
  EXPECT_EQ(units[0].pts, -232'200);  // 1024 samples: 232,199.55 rounded
  EXPECT_EQ(units[1].pts, 0);
}

}  // namespace
}  // namespace lomund::encode
