// The H.264 encoder's own rules, on scripted transforms: which candidate it
// takes, what it configures, how keyframes get their parameter sets, stream
// changes, keyframe requests and the device path's fall-backs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_transform.h"
#include "lomund/test/log_capture.h"
#include "lomund/encode/h264_encoder.h"
#include "lomund/error.h"

namespace lomund::encode {
namespace {

using test::FakeTransform;
using lomund::test::LogCapture;
using test::ScriptedOutput;

// Byte strings the fake hands back: kHeader is what it reports as its sequence header, kIdr and
// kSlice are scripted keyframe and non-keyframe payloads, and kSpsLed is a keyframe that the
// encoder must recognise as already led by its parameter sets.
const std::vector<std::uint8_t> kHeader = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
const std::vector<std::uint8_t> kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
const std::vector<std::uint8_t> kSpsLed = {0, 0, 0, 1, 0x67, 0x4D, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, 0x88};
const std::vector<std::uint8_t> kSlice = {0, 0, 0, 1, 0x41, 0x9A};

// A 16x16 picture at 30/1 fps with a 2 second keyframe interval, so the expected keyframe spacing
// is 2 * 30 = 60 frames.
H264EncoderConfig SmallConfig() {
  H264EncoderConfig config;
  config.width = 16;
  config.height = 16;
  config.fps_numerator = 30;
  config.fps_denominator = 1;
  config.bitrate_bps = 1'000'000;
  config.keyframe_interval_seconds = 2;
  return config;
}

// Makes the software enumeration answer with `transforms`.
class Catalog : public test::FakeCatalog {
 public:
  // The failures list defaults to empty; as the refusal test shows, its single entry is what makes
  // the first candidate fail to activate.
  explicit Catalog(std::vector<std::shared_ptr<FakeTransform>> transforms, std::vector<HRESULT> failures = {})
      : FakeCatalog(platform::codec::MFT_CATEGORY_VIDEO_ENCODER, std::move(transforms), std::move(failures)) {}
};

// 16 * 16 * 3 / 2 = 384 bytes, the NV12 size of a 16x16 picture, all mid-grey.
std::vector<std::uint8_t> Picture() { return std::vector<std::uint8_t>(16 * 16 * 3 / 2, 0x80); }

TEST(H264TransformRules, ConfiguresTypesAndRateControl) {
  auto fake = std::make_shared<FakeTransform>();
  Catalog catalog({fake});
  LogCapture log(LogLevel::Info);
  auto encoder = CreateH264Encoder(SmallConfig());
  // Creation logs the chosen candidate with its kind and mode, so the capture must already exist
  // when the encoder is made.
  EXPECT_EQ(log.Count("fake 0 (software, sync)"), 1);
  EXPECT_EQ(encoder->name(), "fake 0");

  using namespace platform::codec;
  std::uint32_t value = 0;
  ASSERT_TRUE(fake->output_type);
  // The comma expression ignores the HRESULT and yields what was read; value keeps its old
  // contents if the attribute is absent.
  EXPECT_EQ((fake->output_type->GetUINT32(MF_MT_MAX_KEYFRAME_SPACING, &value), value), 60u);
  // 77 is what the default profile produces; the profile test shows Baseline gives 66 and High
  // gives 100.
  EXPECT_EQ((fake->output_type->GetUINT32(MF_MT_MPEG2_PROFILE, &value), value), 77u);
  EXPECT_EQ((fake->output_type->GetUINT32(MF_MT_AVG_BITRATE, &value), value), 1'000'000u);
  // Compared as a whole vector, so the order of the settings and their exact set both matter:
  // adding, removing or reordering a CODECAPI call breaks this test.
  const std::vector<std::pair<CodecApiProperty, std::uint32_t>> expected = {
      {CODECAPI_AVLowLatencyMode, 1},
      {CODECAPI_AVEncCommonRateControlMode, 0},
      {CODECAPI_AVEncCommonMeanBitRate, 1'000'000},
      {CODECAPI_AVEncMPVDefaultBPictureCount, 0},
      {CODECAPI_AVEncMPVGOPSize, 60},
  };
  EXPECT_EQ(fake->codec_values, expected);
  // After creation exactly these two messages have been sent, begin streaming first.
  EXPECT_EQ(fake->messages,
            (std::vector<MFT_MESSAGE_TYPE>{MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
}

TEST(H264TransformRules, ProfilesAndSpacingNumbers) {
  struct Case {
    H264Profile profile;
    std::uint32_t interval;
    std::uint32_t profile_number, gop;
  };
  const Case cases[] = {
      {H264Profile::Baseline, 2, 66, 60}, {H264Profile::High, 0, 100, 1}, {static_cast<H264Profile>(7), 1, 77, 30}};
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeTransform>();
    Catalog catalog({fake});
    H264EncoderConfig config = SmallConfig();
    config.profile = c.profile;
    config.keyframe_interval_seconds = c.interval;
    CreateH264Encoder(config);
    std::uint32_t profile = 0, gop = 0;
    fake->output_type->GetUINT32(platform::codec::MF_MT_MPEG2_PROFILE, &profile);
    fake->output_type->GetUINT32(platform::codec::MF_MT_MAX_KEYFRAME_SPACING, &gop);
    EXPECT_EQ(profile, c.profile_number);
    EXPECT_EQ(gop, c.gop);
  }
}

TEST(H264TransformRules, KeyframesGetTheSequenceHeaderOnce) {
  auto fake = std::make_shared<FakeTransform>();
  Catalog catalog({fake});
  auto encoder = CreateH264Encoder(SmallConfig());
  std::vector<EncodedFrame> out;

  // Before the header is known a keyframe passes as it is.
  fake->outputs.push_back({S_OK, kIdr, 0, 333'333, true});
  // The fake has no header yet, so nothing can be prepended and the keyframe comes out untouched.
  encoder->Encode(Picture(), 0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, kIdr);
  EXPECT_TRUE(encoder->sequence_header().empty());

  // The header is set only after creation, and the encoder still picks it up on a later Encode.
  fake->sequence_header = kHeader;
  fake->outputs.push_back({S_OK, kIdr, 333'333, 333'333, true});
  fake->outputs.push_back({S_OK, kSlice, 666'666, 333'333, false});
  fake->outputs.push_back({S_OK, kSpsLed, 999'999, 333'333, true});
  // One Encode returns all three scripted outputs, and out is appended to rather than cleared, so
  // it grows from 1 to 4.
  encoder->Encode(Picture(), 333'333, out);
  ASSERT_EQ(out.size(), 4u);
  std::vector<std::uint8_t> led = kHeader;
  led.insert(led.end(), kIdr.begin(), kIdr.end());
  // The header is put in front of the bare keyframe; the slice after it gets nothing.
  EXPECT_EQ(out[1].data, led);
  EXPECT_EQ(out[2].data, kSlice);
  EXPECT_EQ(out[3].data, kSpsLed) << "a keyframe that begins with an SPS is left alone";
  // sequence_header() is a view, so it is copied into a vector before comparing.
  EXPECT_EQ(std::vector<std::uint8_t>(encoder->sequence_header().begin(), encoder->sequence_header().end()), kHeader);
  EXPECT_EQ(out[3].pts, 999'999);
  EXPECT_TRUE(out[3].keyframe);
}

TEST(H264TransformRules, MissingTimesFallBackWithAWarning) {
  auto fake = std::make_shared<FakeTransform>();
  fake->provides_samples = false;  // the encoder allocates the output samples
  Catalog catalog({fake});
  H264EncoderConfig config = SmallConfig();
  config.fps_numerator = 30000;
  config.fps_denominator = 1001;
  // 30000/1001 fps makes one frame 10'000'000 * 1001 / 30000 = 333'666.67 units, which the
  // fallback duration truncates to 333'666.
  auto encoder = CreateH264Encoder(config);
  fake->outputs.push_back({S_OK, kSlice, std::nullopt, std::nullopt, false});
  std::vector<EncodedFrame> out;
  LogCapture log(LogLevel::Error);  // tolerated failures are written whatever the threshold
  encoder->Encode(Picture(), 5, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, kSlice);
  // The pts falls back to 0, not to the 5 passed to Encode, even though that 5 reached the fake as
  // the input time.
  EXPECT_EQ(out[0].pts, 0);
  EXPECT_EQ(out[0].duration, 333'666);
  EXPECT_EQ(log.Count("`sample->GetSampleTime(&pts)` failed with 0xC00D36C9"), 1);
  EXPECT_EQ(log.Count("`sample->GetSampleDuration(&duration)` failed with 0xC00D36CA"), 1);
  EXPECT_EQ(fake->inputs.at(0).time, 5);
}

TEST(H264TransformRules, StreamChangeReadsTheHeaderAgain) {
  auto fake = std::make_shared<FakeTransform>();
  fake->sequence_header = kHeader;
  Catalog catalog({fake});
  auto encoder = CreateH264Encoder(SmallConfig());
  std::vector<EncodedFrame> out;
  fake->outputs.push_back({S_OK, kIdr, 0, 1, true});
  encoder->Encode(Picture(), 0, out);
  ASSERT_EQ(encoder->sequence_header().size(), kHeader.size());

  const std::vector<std::uint8_t> new_header = {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEF};
  fake->sequence_header = new_header;
  // A stream-change status carries no data, times or keyframe flag, and adds nothing to out.
  fake->outputs.push_back(ScriptedOutput{MF_E_TRANSFORM_STREAM_CHANGE, {}, {}, {}, false});
  fake->outputs.push_back({S_OK, kIdr, 1, 1, true});
  // Taken after creation, so only the renegotiation's SetOutputType is counted.
  const int sets = fake->output_type_sets;
  LogCapture log(LogLevel::Info);
  encoder->Encode(Picture(), 1, out);
  EXPECT_EQ(log.Count("output type renegotiated"), 1);
  EXPECT_EQ(fake->output_type_sets, sets + 1);
  // One frame from before plus the keyframe that follows the stream change.
  ASSERT_EQ(out.size(), 2u);
  std::vector<std::uint8_t> led = new_header;
  led.insert(led.end(), kIdr.begin(), kIdr.end());
  EXPECT_EQ(out[1].data, led);
}

TEST(H264TransformRules, KeyframeRequestsReachTheNextPictureOnce) {
  auto fake = std::make_shared<FakeTransform>();
  Catalog catalog({fake});
  auto encoder = CreateH264Encoder(SmallConfig());
  std::vector<EncodedFrame> out;
  // Counted beforehand so that any force-keyframe set during creation is left out.
  const int before = fake->CountValues(platform::codec::CODECAPI_AVEncVideoForceKeyFrame);
  encoder->RequestKeyframe();
  // Two requests before any picture collapse into one, and the first Encode consumes it; the
  // second Encode sets nothing.
  encoder->RequestKeyframe();
  encoder->Encode(Picture(), 0, out);
  encoder->Encode(Picture(), 1, out);
  EXPECT_EQ(fake->CountValues(platform::codec::CODECAPI_AVEncVideoForceKeyFrame), before + 1);
}

TEST(H264TransformRules, RefusedCandidatesAreSkipped) {
  auto fails_to_activate = std::make_shared<FakeTransform>();
  auto refuses = std::make_shared<FakeTransform>();
  // Failing begin-streaming counts as rejecting the configuration, so the next candidate is tried.
  refuses->begin_streaming_result = E_FAIL;
  auto accepts = std::make_shared<FakeTransform>();
  Catalog catalog({fails_to_activate, refuses, accepts}, {E_NOTIMPL});
  LogCapture log(LogLevel::Debug);
  auto encoder = CreateH264Encoder(SmallConfig());
  EXPECT_EQ(encoder->name(), "fake 2");
  EXPECT_EQ(log.Count("fake 0 failed to activate (0x80004001 (Not implemented))"), 1);
  EXPECT_EQ(log.Count("fake 1 rejected our configuration: "), 1);
  // The failing call is written out in the log as it appears in the source, with its HRESULT.
  EXPECT_EQ(log.Count("`transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0)` failed with 0x80004005"), 1);
}

TEST(H264TransformRules, NoCandidateFails) {
  Catalog catalog({});
  try {
    CreateH264Encoder(SmallConfig());
    FAIL() << "no error";
  } catch (const std::exception& error) {
    // Only the end of the message is matched.
    EXPECT_THAT(error.what(), testing::EndsWith(": no H.264 encoder of libavcodec could be initialised"));
  }
}

TEST(H264TransformRules, DevicePathFallBacks) {
  // A real graphics device, so the encoder is offered the texture path and has to fall back from
  // it.
  const platform::gfx::DevicePtr device = platform::gfx::CreateGraphicsDevice();
  struct Case {
    const char* name;
    bool d3d_aware;
    HRESULT manager_result;
    const char* line;
  };
  const Case cases[] = {
      {"not aware", false, S_OK, "fake 0 takes no textures; frames will go through system memory"},
      {"refuses", true, E_FAIL, "fake 0 refused the texture device manager (0x80004005 (Unspecified error)); using system memory"},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeTransform>();
    fake->d3d_aware = c.d3d_aware;
    fake->d3d_manager_result = c.manager_result;
    // Without the codec API, rate control cannot be set, which is what the second expected log
    // line reports.
    fake->has_codec_api = false;
    Catalog catalog({fake});
    H264EncoderConfig config = SmallConfig();
    config.device = device.get();
    LogCapture log(LogLevel::Warn);
    auto encoder = CreateH264Encoder(config);
    EXPECT_EQ(log.Count(c.line), 1) << c.name;
    EXPECT_EQ(log.Count("fake 0 takes no rate control settings; rate control is at its defaults"), 1) << c.name;
    EXPECT_FALSE(encoder->gpu_input()) << c.name;
    std::vector<EncodedFrame> out;
    platform::gfx::TexturePtr texture;
    // The texture's creation result goes unchecked; the throw expected next comes from the encoder
    // having no texture input.
    device->CreateTexture2D(platform::gfx::PixelFormat::Nv12, 16, 16, &texture);
    EXPECT_THROW(encoder->EncodeTexture(texture, 0, out), lomund::Error) << c.name;
    fake->outputs.push_back({S_OK, kSlice, 0, 1, false});
    // After falling back, plain memory pictures are still encoded normally.
    encoder->Encode(Picture(), 0, out);  // memory input still works
    EXPECT_EQ(out.size(), 1u) << c.name;
  }
}

TEST(H264TransformRules, DrainCollectsWhatIsLeft) {
  auto fake = std::make_shared<FakeTransform>();
  Catalog catalog({fake});
  auto encoder = CreateH264Encoder(SmallConfig());
  fake->outputs.push_back({S_OK, kSlice, 0, 1, false});
  fake->outputs.push_back({S_OK, kSlice, 1, 1, false});
  std::vector<EncodedFrame> out;
  // Drain alone, with no Encode before it, collects both scripted outputs.
  encoder->Drain(out);
  EXPECT_EQ(out.size(), 2u);
  using namespace platform::codec;
  // End of stream comes before the drain command, after the two creation messages.
  EXPECT_THAT(fake->messages,
              testing::ElementsAre(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM,
                                   MFT_MESSAGE_NOTIFY_END_OF_STREAM, MFT_MESSAGE_COMMAND_DRAIN));
}

}  // namespace
}  // namespace lomund::encode
