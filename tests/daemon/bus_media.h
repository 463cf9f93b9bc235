#pragma once
// Numbered access units for the bus tests: the number is the pts.

#include <cstdint>
#include <memory>
#include <vector>

#include "lomund/encode/encoded_media.h"

namespace lomund::test {

inline std::shared_ptr<const encode::EncodedFrame> NumberedFrame(std::int64_t number, bool keyframe) {
  auto frame = std::make_shared<encode::EncodedFrame>();
  frame->data = {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)};
  frame->pts = number;
  frame->duration = 1;
  frame->keyframe = keyframe;
  return frame;
}

inline std::shared_ptr<const encode::EncodedAudioFrame> NumberedUnit(std::int64_t number) {
  auto unit = std::make_shared<encode::EncodedAudioFrame>();
  unit->data = {0x21, 0x10};
  unit->pts = number;
  unit->duration = 1;
  return unit;
}

// The numbers first..last, as the tests expect them popped.
inline std::vector<std::int64_t> Range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> numbers;
  for (std::int64_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

}  // namespace lomund::test
