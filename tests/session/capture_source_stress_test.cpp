// Pictures are written into the capture source's slots at full speed while
// libx264 encodes them and a keyframe request may come after the share is
// gone. Built and run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "lomund/daemon/media_stream.h"
#include "lomund/session/capture_source.h"
#include "keyframe_request.h"
#include "lomund/test/fake_capturer.h"
#include "libx264_encoder.h"

namespace lomund::session {
namespace {

TEST(CaptureSourceStress, SlotWritesAndEncodesNeverMeet) {
  const platform::gfx::DevicePtr device = platform::gfx::CreateGraphicsDevice();
  std::shared_ptr<encode::H264Encoder> encoder = Libx264Encoder(device.get(), 64, 36, 200'000);
  auto stream = std::make_shared<daemon::MediaStream>("sharing stress", 30, 200);
  stream->SetKeyframeRequester(KeyframeRequestFor(encoder));

  auto capturer = std::make_unique<test::FakeCapturer>(*device, 96, 54);
  test::FakeCapturer* fake = capturer.get();
  CaptureSourceOptions options;
  options.on_keyframe = [stream, weak = std::weak_ptr(encoder)] {
    if (const auto alive = weak.lock()) stream->SetParameterSets(alive->sequence_header());
  };
  auto source = std::make_unique<CaptureSource>(device, std::move(capturer), encoder,
                                                encode::CreateVideoProcessor(device.get(), 64, 36), stream->frames, 30,
                                                std::move(options));
  auto subscription = stream->frames.Subscribe(1024, 0);
  source->Start();

  std::atomic<bool> going{true};
  std::thread screen([&] {
    // Frames 20 ms apart on the capture clock: at 30 fps two of three are kept.
    for (std::int64_t n = 1; going.load(); ++n) fake->Fire(n * 200'000, static_cast<std::uint8_t>(n));
  });
  std::thread players([&] {
    while (going.load()) {
      stream->RequestKeyframe();
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  source->Stop();
  going = false;
  screen.join();
  players.join();

  int units = 0;
  while (subscription->PopFor(0) != nullptr) ++units;
  EXPECT_GE(units, 5);
  EXPECT_FALSE(stream->GetParameterSets().empty());

  // The share goes; the stream stays with a player that asks once more.
  source.reset();
  encoder.reset();
  stream->RequestKeyframe();
}

}  // namespace
}  // namespace lomund::session
