#pragma once
// BGRA to NV12 with a bilinear (triangle) filter, widened as libswscale's
// is when shrinking, and BT.709 full-range RGB to limited-range YCbCr,
// written for AVX2: a shrink of up to half in each direction (1920x1080 to
// 1280x720 above all) runs several times faster than libswscale. Other sizes
// stay with libswscale.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lomund::platform::codec {

class BilinearNv12Scaler {
 public:
  // Whether this scaler can do the work: AVX2 present, the input at least
  // 4 and the output at least 2 pixels each way, the output no larger than
  // the input and at least half of it.
  static bool Suits(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                    std::uint32_t height);

  BilinearNv12Scaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                     std::uint32_t height);

  bool Fits(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
            std::uint32_t height) const;

  // Writes `height` luma rows of `width` bytes and (height + 1) / 2 chroma
  // rows of (width + 1) / 2 Cb,Cr pairs.
  void Scale(const std::uint8_t* bgra, std::size_t pitch, std::uint8_t* luma, std::uint8_t* chroma,
             std::size_t out_pitch);

  // An output position's source neighbours: the first one's index and the
  // weights of it and the next three, out of 64.
  static constexpr int kTaps = 4;
  struct Tap {
    std::uint32_t index;
    std::uint8_t weights[kTaps];
  };

 private:
  const std::int16_t* HorizontalRow(const std::uint8_t* bgra, std::size_t pitch, std::uint32_t row);

  std::uint32_t source_width_;
  std::uint32_t source_height_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t padded_width_;  // a multiple of 16; the extra columns repeat the last one
  std::vector<Tap> columns_;
  std::vector<Tap> rows_;
  std::vector<std::uint8_t> column_weights_;  // 16 bytes per column, as the kernel reads them
  // Horizontally scaled source rows (B, G, R, A x 64 per column) and the
  // source rows they hold (-1: none).
  std::vector<std::int16_t> scaled_rows_[kTaps];
  std::int64_t scaled_row_index_[kTaps] = {-1, -1, -1, -1};
  // The last two output rows at full colour (x 64), for the chroma of a row pair.
  std::vector<std::int16_t> blended_[2];
  std::vector<std::uint8_t> tail_;  // a row's output when the width is not a multiple of 16
};

}  // namespace lomund::platform::codec
