#pragma once
// BGRA to NV12 with a two-tap bilinear filter and BT.709 full-range RGB to
// limited-range YCbCr, written for SSSE3: a shrink of up to half in each
// direction (1920x1080 to 1280x720 above all) runs several times faster than
// libswscale at about its bilinear quality. Other sizes stay with libswscale.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lomund::platform::codec {

class BilinearNv12Scaler {
 public:
  // Whether this processor can do the work: SSSE3 present, both sides at
  // least 2 pixels, the output no larger than the input and at least half of it.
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

  // One output position's two source neighbours: the first one's index and
  // both weights out of 64.
  struct Tap {
    std::uint32_t index;
    std::uint8_t first;
    std::uint8_t second;
  };

 private:
  const std::int16_t* HorizontalRow(const std::uint8_t* bgra, std::size_t pitch, std::uint32_t row);

  std::uint32_t source_width_;
  std::uint32_t source_height_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t padded_width_;  // a multiple of 8; the extra columns repeat the last one
  std::vector<Tap> columns_;
  std::vector<Tap> rows_;
  std::vector<std::uint8_t> column_weights_;  // 16 bytes per two columns, as the kernel reads them
  // Two horizontally scaled source rows (B, G, R, A x 64 per column) and the
  // source rows they hold (-1: none).
  std::vector<std::int16_t> scaled_rows_[2];
  std::int64_t scaled_row_index_[2] = {-1, -1};
  // The last two output rows at full colour (x 64), for the chroma of a row pair.
  std::vector<std::int16_t> blended_[2];
  std::vector<std::uint8_t> tail_;  // a row's output when the width is not a multiple of 8
};

}  // namespace lomund::platform::codec
