#pragma once
// libswscale's BGRA to NV12 conversion (BT.709, limited range), as the
// reference our own conversion is compared with.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct SwsContext;

namespace lomund::test {

class SwscaleBgraToNv12 {
 public:
  SwscaleBgraToNv12(int width, int height);
  // Scales as well: source_width x source_height to width x height with
  // libswscale's bilinear filter and full-resolution chroma input, as the
  // video processor asks libswscale to for the sizes it leaves to it.
  SwscaleBgraToNv12(int source_width, int source_height, int width, int height);
  ~SwscaleBgraToNv12();
  SwscaleBgraToNv12(const SwscaleBgraToNv12&) = delete;
  SwscaleBgraToNv12& operator=(const SwscaleBgraToNv12&) = delete;

  // `nv12` holds the luma plane and the interleaved chroma plane, no padding.
  void Convert(std::span<const std::uint8_t> bgra, std::size_t stride, std::span<std::uint8_t> nv12);

 private:
  int source_height_;
  int width_;
  int height_;
  SwsContext* context_;
};

enum class SwscaleFilter { Bilinear, Bicubic };

// libswscale's scaling of a whole BGRA picture into a packed NV12 picture of
// width x height (BT.709, full range in, limited range out).
std::vector<std::uint8_t> SwscaleToNv12(std::span<const std::uint8_t> bgra, std::size_t stride, int source_width,
                                        int source_height, int width, int height, SwscaleFilter filter);

// Peak signal-to-noise ratio of two pictures of the same size, in dB; 99 when equal.
double Psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace lomund::test
