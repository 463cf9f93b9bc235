// A real share's sound end to end: a 1 kHz tone played with paplay into the
// test run's PulseAudio, captured from paplay's process, encoded to AAC beside
// a captured X window's picture, served over RTSP and decoded by ffmpeg.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lomund/capture/audio_capturer.h"
#include "lomund/capture/capturer.h"
#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/encode/aac_encoder.h"
#include "lomund/session/audio_source.h"
#include "lomund/session/capture_source.h"
#include "keyframe_request.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/player_process.h"
#include "lomund/test/wait.h"
#include "libx264_encoder.h"

namespace lomund::session {
namespace {

using lomund::test::HelperProcess;
using lomund::test::WaitUntil;

constexpr std::uint32_t kRate = 48000;

std::filesystem::path ToneFile() {
  return test::MakeFixtureOnce("sine-1khz-48k-stereo-60s.wav", {"-f", "lavfi", "-i", "sine=f=1000:r=48000:d=60",
                                                                "-ac", "2", "-c:a", "pcm_s16le", "-f", "wav"});
}

// The decoded samples of the stream's sound (first channel) from ffmpeg.
std::vector<float> DecodeSound(const std::string& url, double seconds) {
  const test::ProcessResult result =
      test::RunPlayer({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                       "-map", "0:a", "-t", std::to_string(seconds), "-ac", "1", "-f", "f32le", "-"},
                      std::chrono::seconds(40));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<float> samples(result.out.size() / sizeof(float));
  std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(float));
  return samples;
}

double Rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Frequency from the upward zero crossings.
double ZeroCrossingFrequency(const std::vector<float>& samples) {
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
  return crossings * static_cast<double>(kRate) / static_cast<double>(samples.size());
}

// A window's picture and one process's sound, captured, encoded and served
// over RTSP under the code "TONE00000001".
class Share {
 public:
  Share(const HelperProcess& window, pid_t sound_of) {
    stream_->SetPriming(15, 500);
    stream_->SetKeyframeRequester(KeyframeRequestFor(encoder_));
    std::unique_ptr<encode::AacEncoder> aac = encode::CreateAacEncoder({kRate, 2, 128000});
    stream_->SetAudioConfig({aac->sample_rate(), aac->channels(), aac->bitrate_bps() / 1000,
                             {aac->audio_specific_config().begin(), aac->audio_specific_config().end()}});
    stream_->audio.SetHistoryLimit(164);
    auto capturer = capture::CreateAudioCapturer(static_cast<std::uint32_t>(sound_of), {kRate, 2});
    EXPECT_TRUE(capturer->per_process());
    sound_ = std::make_unique<AudioSource>(std::move(capturer), std::move(aac), stream_->audio,
                                           AudioSourceOptions{.time_zero = &time_zero_});

    capture::CaptureTarget target;
    target.window = capture::WindowHandle(window.window());
    CaptureSourceOptions options;
    options.time_zero = &time_zero_;
    options.on_keyframe = [stream = stream_, encoder = encoder_] {
      stream->SetParameterSets(encoder->sequence_header());
    };
    picture_ = std::make_unique<CaptureSource>(device_, capture::CreateWgcCapturer(device_.get(), target), encoder_,
                                               encode::CreateVideoProcessor(device_.get(), 320, 180),
                                               stream_->frames, 30, std::move(options));
    registry_.Publish("TONE00000001", stream_);
    server_.Start(0);
    audio_seen_ = stream_->audio.Subscribe(8, -1);
    sound_->Start();
    picture_->Start();
  }
  ~Share() {
    sound_->Stop();
    picture_->Stop();
    server_.Stop();
  }

  std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/s/TONE00000001"; }
  bool SoundPublished() {
    return WaitUntil([&] { return audio_seen_->TryPop() != nullptr; });
  }
  // The picture can be played (DESCRIBE answers).
  bool Playable() {
    return WaitUntil([&] { return !stream_->GetParameterSets().empty(); });
  }

 private:
  const platform::gfx::DevicePtr device_ = platform::gfx::CreateGraphicsDevice();
  const std::shared_ptr<encode::H264Encoder> encoder_ = Libx264Encoder(device_.get(), 320, 180, 500'000);
  const std::shared_ptr<daemon::MediaStream> stream_ = std::make_shared<daemon::MediaStream>("sharing tone", 30, 500);
  std::atomic<std::int64_t> time_zero_{0};
  std::unique_ptr<AudioSource> sound_;
  std::unique_ptr<CaptureSource> picture_;
  daemon::StreamRegistry registry_;
  daemon::RtspServer server_{
      [this](const std::string& path) { return registry_.Find(daemon::StreamKeyFromUrl(path)); }};
  std::shared_ptr<daemon::AudioBus::Subscription> audio_seen_;
};

TEST(ShareSound, ATonePlayedIsHeardThroughRtsp) {
  HelperProcess window = HelperProcess::Helper({"--color", "2080c0", "--size", "320x180"});
  HelperProcess player({"/usr/bin/paplay", ToneFile().string()}, false);
  Share share(window, player.pid());
  ASSERT_TRUE(share.SoundPublished()) << "no sound was published";

  // ffmpeg counts the time from the picture's start; the sound starts later,
  // once paplay is playing, so it asks for more than it checks.
  const std::vector<float> heard = DecodeSound(share.Url(), 6.0);

  // The first half second may hold the encoder's lead-in; the rest is the tone.
  ASSERT_GT(heard.size(), static_cast<std::size_t>(2.5 * kRate));
  const std::vector<float> tone(heard.begin() + kRate / 2, heard.end());
  EXPECT_GT(Rms(tone), 0.05);
  EXPECT_NEAR(ZeroCrossingFrequency(tone), 1000.0, 20.0);
}

// An application that plays nothing still has a sound track that runs: a
// player reading only the sound gets silence, rather than waiting for ever.
TEST(ShareSound, ASilentApplicationIsHeardAsSilence) {
  HelperProcess window = HelperProcess::Helper({"--color", "2080c0", "--size", "320x180"});
  Share share(window, window.pid());
  ASSERT_TRUE(share.Playable());

  const std::vector<float> heard = DecodeSound(share.Url(), 2.0);
  EXPECT_GE(heard.size(), static_cast<std::size_t>(1.5 * kRate));
  EXPECT_LT(Rms(heard), 1e-3);
}

}  // namespace
}  // namespace lomund::session
