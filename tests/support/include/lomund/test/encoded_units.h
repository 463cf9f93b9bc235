#pragma once
// Encoded units as the encoders hand them to the stream's buses, for tests
// that publish to them: 30 fps pictures and 48 kHz AAC units.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lomund/encode/encoded_media.h"

namespace lomund::test {

inline constexpr std::int64_t kTestPictureTicks = 333'333;  // 100 ns
inline constexpr std::int64_t kTestSoundTicks = 213'333;

// Picture `index`: a NAL header (an IDR slice's for a keyframe), then
// `size` bytes of `fill`.
inline std::shared_ptr<const encode::EncodedFrame> TestPicture(std::int64_t index, bool keyframe,
                                                               std::size_t size = 100, std::uint8_t fill = 0x11) {
  auto frame = std::make_shared<encode::EncodedFrame>();
  frame->data = {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)};
  frame->data.resize(5 + size, fill);
  frame->pts = index * kTestPictureTicks;
  frame->duration = kTestPictureTicks;
  frame->keyframe = keyframe;
  return frame;
}

// Sound unit `index` of 1024 samples: 300 bytes.
inline std::shared_ptr<const encode::EncodedAudioFrame> TestSound(std::int64_t index) {
  auto unit = std::make_shared<encode::EncodedAudioFrame>();
  unit->data.assign(300, 0x21);
  unit->pts = index * 1024 * 10'000'000 / 48000;
  unit->duration = kTestSoundTicks;
  return unit;
}

}  // namespace lomund::test
