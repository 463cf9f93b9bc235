#pragma once
// BGRA to NV12 with a bilinear (triangle) filter, widened as libswscale's
// is when shrinking, and BT.709 full-range RGB to limited-range YCbCr,
// written for AVX2: a shrink of up to half in each direction (1920x1080 to
// 1280x720 above all) runs several times faster than libswscale. Other sizes
// stay with libswscale.
//
// Luma is filtered from the source at each luma position. Chroma, as
// libswscale makes it, sits in the middle of its 2x2 luma block and is
// filtered from the source with each pair of columns taken as one. Each
// source row is scaled across and turned into Y, or Cb and Cr, at once, so
// that scaling down blends one or two values per column.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter_taps.h"
#include "lomund/platform/gfx/rect.h"
#include "scaled_row_ring.h"

namespace lomund::platform::codec {

// Taps across as the kernel reads them: the first source pixel of each
// output column's taps, and their four weights per column, columns taken in
// the kernel's order.
struct ColumnTaps {
  std::vector<std::uint32_t> starts;
  std::vector<std::uint8_t> weights;
};

class BilinearNv12Scaler {
 public:
  // Whether this scaler can do the work: AVX2 present, the input at least
  // 8 and the output at least 2 pixels each way, the output no larger than
  // the input and at least half of it.
  static bool Suits(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                    std::uint32_t height);

  BilinearNv12Scaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                     std::uint32_t height);

  bool Fits(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
            std::uint32_t height) const;

  // Of the output's `height` luma rows of `width` bytes and (height + 1) / 2
  // chroma rows of (width + 1) / 2 Cb,Cr pairs, writes the luma rows and
  // columns of `area` and the chroma rows and pairs they touch, as scaling
  // the whole does. Columns go in blocks of sixteen: a few beside the area
  // may be written too.
  void Scale(const std::uint8_t* bgra, std::size_t pitch, std::uint8_t* luma, std::uint8_t* chroma,
             std::size_t out_pitch, const gfx::Rect& area);

  // Taps across (luma and chroma) and down for luma: a shrink to half at most.
  static constexpr int kTaps = 4;
  // Taps down for chroma, whose rows are up to four source rows apart.
  static constexpr int kChromaRowTaps = 8;

 private:
  // Luma columns from `first` to `end`, whole blocks of sixteen.
  struct Columns {
    std::uint32_t first;
    std::uint32_t end;
  };
  void ScaleLumaRow(const std::uint8_t* bgra, std::size_t pitch, std::uint32_t y, const Columns& span,
                    std::uint8_t* luma);
  void ScaleChromaRow(const std::uint8_t* bgra, std::size_t pitch, std::uint32_t y, const Columns& span,
                      std::uint8_t* chroma);

  std::uint32_t source_width_;
  std::uint32_t source_height_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t padded_width_;  // a multiple of 16; the extra columns repeat the last one
  std::vector<FilterTaps<kTaps>> rows_;
  std::vector<FilterTaps<kChromaRowTaps>> chroma_rows_;
  ColumnTaps columns_;
  ColumnTaps chroma_columns_;  // taps on pairs of source columns
  // Source rows scaled across and converted: Y at luma columns, Cb and Cr
  // at chroma columns, 128 times their 8-bit value without the offset.
  ScaledRowRing<kTaps> luma_sources_;
  ScaledRowRing<kChromaRowTaps> chroma_sources_;
  std::vector<std::uint8_t> odd_row_;  // a source row of odd width with its last pixel repeated
  std::vector<std::uint8_t> tail_;     // a row's output when the width is not a multiple of 16
};

}  // namespace lomund::platform::codec
