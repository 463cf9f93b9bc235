#pragma once
// libswscale's BGRA to NV12 conversion (BT.709, limited range), as the
// reference our own conversion is compared with.

#include <cstddef>
#include <cstdint>
#include <span>

struct SwsContext;

namespace lomund::test {

class SwscaleBgraToNv12 {
 public:
  SwscaleBgraToNv12(int width, int height);
  ~SwscaleBgraToNv12();
  SwscaleBgraToNv12(const SwscaleBgraToNv12&) = delete;
  SwscaleBgraToNv12& operator=(const SwscaleBgraToNv12&) = delete;

  // `nv12` holds the luma plane and the interleaved chroma plane, no padding.
  void Convert(std::span<const std::uint8_t> bgra, std::size_t stride, std::span<std::uint8_t> nv12);

 private:
  int width_;
  int height_;
  SwsContext* context_;
};

}  // namespace lomund::test
