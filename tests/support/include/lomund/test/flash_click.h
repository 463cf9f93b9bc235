#pragma once
// The helper window's flash and click (its --flash-click): once a second a
// click plays and, at the instant it is played, a white bar across the middle
// of the black window starts to wipe in from the left at an even pace, fills
// its strip after kFlashRampNs, stays for kFlashHoldNs and goes. A picture
// taken during the wipe tells how far into the flash it was, finer than the
// pictures' own spacing; a small flash costs an encoder few bits, so it keeps
// its brightness.

#include <cstdint>

namespace lomund::test {

constexpr std::int64_t kFlashRampNs = 100'000'000;
constexpr std::int64_t kFlashHoldNs = 200'000'000;
constexpr std::int64_t kFlashPeriodNs = 1'000'000'000;

// The strip the bar fills in a window `width` x `height`: the middle half of
// its width, an eighth of its height.
struct FlashStrip {
  int x, y, width, height;
};
constexpr FlashStrip FlashStripOf(int width, int height) {
  return {width / 4, height * 7 / 16, width / 2, height / 8};
}

}  // namespace lomund::test
