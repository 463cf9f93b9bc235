#include "bilinear_nv12.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LOMUND_BILINEAR_AVX2 1
#endif

namespace lomund::platform::codec {

namespace {

using Taps = FilterTaps<BilinearNv12Scaler::kTaps>;

// Weights across are out of 64. At chroma columns the taps are on pairs of
// source pixels, and both of a pair get the pair's weight in place of being
// averaged first, so the weights add up to 128. Each column's B, G, R, A
// (64 or 128 times their 8-bit values) become Y, or Cb and Cr, at once:
// rows scaled across hold those without their offsets, 128 times their
// 8-bit value. Colour coefficients are Q15 fractions.
constexpr int kAcrossOne = 64;
constexpr int kLumaAcrossBits = 6;
constexpr int kChromaAcrossBits = 7;
constexpr int kSampleBits = 7;
constexpr int kCoefficientBits = 15;

// Weights down are Q15 fractions for a rounding high multiply: luma's out of
// 64 (a whole weight of 64 becomes 32767, off by 1/32768), chroma's out of
// 32768 (a chroma row spreads over several source rows, none of whole weight).
constexpr int kLumaDownOne = 64;
constexpr int kChromaDownOne = 32768;

std::int16_t Q15(std::int32_t weight, std::int32_t one) {
  return static_cast<std::int16_t>(std::min(weight * (32768 / one), 32767));
}

// BT.709: Y = kr R + kg G + kb B scaled to 219 levels, Cb and Cr to 224.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr double kLumaRange = 219.0 / 255, kChromaRange = 224.0 / 255;

// Each column's first source pixel and its four tap weights, the weights
// per four columns in the order the kernel pairs them: x, x + 2, x + 1, x + 3.
// `pixels_per_tap` is 1 for luma, 2 for chroma (whose taps are on pairs).
ColumnTaps KernelColumns(const std::vector<Taps>& taps, std::uint32_t pixels_per_tap) {
  ColumnTaps columns;
  columns.weights.reserve(taps.size() * BilinearNv12Scaler::kTaps);
  for (std::size_t x = 0; x < taps.size(); x += 4) {
    for (const std::size_t column : {x, x + 2, x + 1, x + 3}) {
      for (const std::int32_t weight : taps[column].weights) {
        columns.weights.push_back(static_cast<std::uint8_t>(weight));
      }
    }
  }
  for (const Taps& column : taps) columns.starts.push_back(pixels_per_tap * column.index);
  return columns;
}

// The source rows of an output row that carry weight, scaled across by
// `scale` unless `ring` holds them, and their weights as Q15 fractions;
// returns how many.
template <int kCount, int kSlots, typename Scale>
int WeightedRows(ScaledRowRing<kSlots>& ring, const FilterTaps<kCount>& row, std::int32_t one,
                 const std::int16_t** sources, std::int16_t* weights, Scale&& scale) {
  int taps = 0;
  for (int k = 0; k < kCount; ++k) {
    if (row.weights[k] == 0) continue;
    sources[taps] = ring.Row(row.index + k, scale);
    weights[taps++] = Q15(row.weights[k], one);
  }
  return taps;
}

#ifdef LOMUND_BILINEAR_AVX2

// Every function using AVX2 is compiled for it; callers check the processor first.
#define LOMUND_AVX2 __attribute__((target("avx2")))
#define LOMUND_AVX2_INLINE inline __attribute__((target("avx2"), always_inline))

LOMUND_AVX2_INLINE __m256i Load256(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }
LOMUND_AVX2_INLINE __m256i LoadPixels(const std::uint8_t* bgra, std::uint32_t low, std::uint32_t high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + 4 * std::size_t{low}))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + 4 * std::size_t{high})), 1);
}

// B, G, R coefficients (alpha none) for four pixels, Q15.
LOMUND_AVX2_INLINE __m256i PixelCoefficients(double b, double g, double r) {
  const auto coefficient = [](double value) {
    return static_cast<std::int16_t>(std::lround(value * (1 << kCoefficientBits)));
  };
  const std::int16_t cb = coefficient(b), cg = coefficient(g), cr = coefficient(r);
  return _mm256_setr_epi16(cb, cg, cr, 0, cb, cg, cr, 0, cb, cg, cr, 0, cb, cg, cr, 0);
}

// A byte shuffle giving, from the sixteen weights of four columns (in both
// lanes), the weights that multiply four pixels of one column per lane:
// each channel's weights for pixels 0 and 1, then for pixels 2 and 3. The
// column's taps start at byte `low` (lane 0) and `high` (lane 1); a tap is
// one pixel (`pixels_per_tap` 1) or two (2).
LOMUND_AVX2_INLINE __m256i WeightSpread(int low, int high, int pixels_per_tap) {
  alignas(32) std::int8_t bytes[32];
  for (int i = 0; i < 32; ++i) {
    const int pixel = (i % 16) / 8 * 2 + i % 2;
    bytes[i] = static_cast<std::int8_t>((i < 16 ? low : high) + pixel / pixels_per_tap);
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// Four pixels from `low` and four from `high`, one set per lane, weighted:
// each channel's sums of pixels 0 and 1, then of pixels 2 and 3.
LOMUND_AVX2_INLINE __m256i FourPixels(const std::uint8_t* bgra, std::uint32_t low, std::uint32_t high,
                                      __m256i weights, __m256i spread) {
  // Each channel of pixels 0 and 1, then of pixels 2 and 3, side by side.
  const __m256i pair_channels = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                                 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(LoadPixels(bgra, low, high), pair_channels),
                              _mm256_shuffle_epi8(weights, spread));
}

// Four columns x to x + 3 of a row of BGRA pixels: B, G, R, A times the
// weights' whole, with four taps per column of one pixel each (luma) or two
// (chroma). Lanes hold columns x, x + 1 | x + 2, x + 3.
template <int kPixelsPerTap>
LOMUND_AVX2_INLINE __m256i FourColumns(const std::uint8_t* bgra, const ColumnTaps& columns, std::uint32_t x) {
  // The four columns' weights are bytes 0-3, 4-7, 8-11 and 12-15, for
  // columns x, x + 2, x + 1 and x + 3; x and x + 2 share one register.
  const __m256i even_spread = WeightSpread(0, 4, kPixelsPerTap), odd_spread = WeightSpread(8, 12, kPixelsPerTap);
  const std::uint32_t* starts = columns.starts.data() + x;
  const __m256i weights = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns.weights.data() + 4 * std::size_t{x})));
  __m256i even = FourPixels(bgra, starts[0], starts[2], weights, even_spread);
  __m256i odd = FourPixels(bgra, starts[1], starts[3], weights, odd_spread);
  if constexpr (kPixelsPerTap == 2) {
    // Pixels 4 to 7: taps 2 and 3.
    const __m256i two = _mm256_set1_epi8(2);
    even = _mm256_add_epi16(
        even, FourPixels(bgra, starts[0] + 4, starts[2] + 4, weights, _mm256_add_epi8(even_spread, two)));
    odd = _mm256_add_epi16(
        odd, FourPixels(bgra, starts[1] + 4, starts[3] + 4, weights, _mm256_add_epi8(odd_spread, two)));
  }
  return _mm256_add_epi16(_mm256_unpacklo_epi64(even, odd), _mm256_unpackhi_epi64(even, odd));
}

// Sums of `coefficients` times the channels of two registers of four pixels
// each (two per lane), over 2^shift: in the order 0 1 4 5 | 2 3 6 7.
LOMUND_AVX2_INLINE __m256i Mix(__m256i first, __m256i second, __m256i first_coefficients,
                               __m256i second_coefficients, int shift) {
  return _mm256_srai_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(first, first_coefficients),
                                             _mm256_madd_epi16(second, second_coefficients)),
                           shift);
}

// One row of BGRA pixels to luma columns `from` to `to` (multiples of 16)
// of Y without its offset, x 128, sixteen columns at a time, in the order
// 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15. Meanwhile the same columns of
// `next`, the row read after this one, are fetched into the cache: a
// captured picture was just written by another process on another core, and
// asking for the next row early takes about a tenth off the whole scaling.
LOMUND_AVX2 void LumaAcross(const std::uint8_t* bgra, const std::uint8_t* next, const ColumnTaps& columns,
                            std::uint32_t from, std::uint32_t to, std::int16_t* out) {
  const __m256i y = PixelCoefficients(kKb * kLumaRange, kKg * kLumaRange, kKr * kLumaRange);
  constexpr int kShift = kLumaAcrossBits + kCoefficientBits - kSampleBits;
  for (std::uint32_t x = from; x < to; x += 16) {
    // Sixteen columns read 24 pixels at most: two cache lines.
    const std::uint8_t* ahead = next + 4 * std::size_t{columns.starts[x]};
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
    const __m256i first = Mix(FourColumns<1>(bgra, columns, x), FourColumns<1>(bgra, columns, x + 4), y, y, kShift);
    const __m256i second =
        Mix(FourColumns<1>(bgra, columns, x + 8), FourColumns<1>(bgra, columns, x + 12), y, y, kShift);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packs_epi32(first, second));
  }
}

// One row of BGRA pixels to chroma columns `from` to `to` (multiples of 8)
// of Cb and Cr without their offset, x 128, eight columns at a time, in the
// order Cb 0 1 Cr 0 1 Cb 4 5 Cr 4 5 | Cb 2 3 Cr 2 3 Cb 6 7 Cr 6 7.
LOMUND_AVX2 void ChromaAcross(const std::uint8_t* bgra, const ColumnTaps& columns, std::uint32_t from,
                              std::uint32_t to, std::int16_t* out) {
  const double cb_range = kChromaRange / (2 * (1 - kKb)), cr_range = kChromaRange / (2 * (1 - kKr));
  const __m256i cb = PixelCoefficients((1 - kKb) * cb_range, -kKg * cb_range, -kKr * cb_range);
  const __m256i cr = PixelCoefficients(-kKb * cr_range, -kKg * cr_range, (1 - kKr) * cr_range);
  constexpr int kShift = kChromaAcrossBits + kCoefficientBits - kSampleBits;
  for (std::uint32_t x = from; x < to; x += 8) {
    const __m256i low = FourColumns<2>(bgra, columns, x), high = FourColumns<2>(bgra, columns, x + 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * std::size_t{x}),
                        _mm256_packs_epi32(Mix(low, low, cb, cr, kShift), Mix(high, high, cb, cr, kShift)));
  }
}

// Sixteen values of `taps` rows from `at` on, blended with Q15 weights.
LOMUND_AVX2_INLINE __m256i Blend(const std::int16_t* const* rows, const __m256i* weights, int taps, std::size_t at) {
  __m256i sum = _mm256_mulhrs_epi16(Load256(rows[0] + at), weights[0]);
  for (int k = 1; k < taps; ++k) sum = _mm256_add_epi16(sum, _mm256_mulhrs_epi16(Load256(rows[k] + at), weights[k]));
  return sum;
}

// Sixteen bytes of each blended value plus `offset` (x 128, with half a
// step for rounding), in the order 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15.
LOMUND_AVX2_INLINE __m256i Bytes(__m256i values, int offset) {
  const __m256i words = _mm256_srai_epi16(
      _mm256_add_epi16(values, _mm256_set1_epi16(static_cast<std::int16_t>((offset << kSampleBits) +
                                                                           (1 << (kSampleBits - 1))))),
      kSampleBits);
  return _mm256_packus_epi16(words, words);
}

// Blends `taps` luma rows with Q15 weights and writes luma bytes `from` to
// `to`.
LOMUND_AVX2 void LumaRow(const std::int16_t* const* rows, const std::int16_t* weights, int taps, std::uint32_t from,
                         std::uint32_t to, std::uint8_t* luma) {
  __m256i row_weights[BilinearNv12Scaler::kTaps];
  for (int k = 0; k < taps; ++k) row_weights[k] = _mm256_set1_epi16(weights[k]);
  for (std::uint32_t x = from; x < to; x += 16) {
    const __m256i bytes = Bytes(Blend(rows, row_weights, taps, x), 16);
    // Two bytes at a time from each lane.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x),
                     _mm_unpacklo_epi16(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
  }
}

// Blends `taps` chroma rows with Q15 weights and writes the Cb,Cr pairs of
// columns `from` to `to`.
LOMUND_AVX2 void ChromaRow(const std::int16_t* const* rows, const std::int16_t* weights, int taps, std::uint32_t from,
                           std::uint32_t to, std::uint8_t* chroma) {
  // Per lane, Cb 0 1 Cr 0 1 Cb 4 5 Cr 4 5 to Cb,Cr pairs 0 1 4 5.
  const __m256i pairs = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15,  //
                                         0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
  __m256i row_weights[BilinearNv12Scaler::kChromaRowTaps];
  for (int k = 0; k < taps; ++k) row_weights[k] = _mm256_set1_epi16(weights[k]);
  for (std::uint32_t x = from; x < to; x += 8) {
    const __m256i bytes = _mm256_shuffle_epi8(Bytes(Blend(rows, row_weights, taps, 2 * std::size_t{x}), 128), pairs);
    // Two pairs at a time from each lane.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma + 2 * std::size_t{x}),
                     _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
  }
}

#endif

}  // namespace

bool BilinearNv12Scaler::Suits(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                               std::uint32_t height) {
#ifdef LOMUND_BILINEAR_AVX2
  const auto shrinks_by_at_most_half = [](std::uint32_t source, std::uint32_t output) {
    return output >= 2 && source >= kChromaRowTaps && source >= output && source <= 2 * std::uint64_t{output};
  };
  return __builtin_cpu_supports("avx2") && shrinks_by_at_most_half(source_width, width) &&
         shrinks_by_at_most_half(source_height, height);
#else
  (void)source_width, (void)source_height, (void)width, (void)height;
  return false;
#endif
}

BilinearNv12Scaler::BilinearNv12Scaler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                                       std::uint32_t height)
    : source_width_(source_width),
      source_height_(source_height),
      width_(width),
      height_(height),
      padded_width_((width + 15) / 16 * 16),
      rows_(MakeFilterTaps<kTaps>(source_height, height, height, kLumaDownOne)),
      chroma_rows_(MakeFilterTaps<kChromaRowTaps>(source_height, (height + 1) / 2, (height + 1) / 2, kChromaDownOne)),
      columns_(KernelColumns(MakeFilterTaps<kTaps>(source_width, width, padded_width_, kAcrossOne), 1)),
      chroma_columns_(KernelColumns(
          MakeFilterTaps<kTaps>((source_width + 1) / 2, (width + 1) / 2, padded_width_ / 2, kAcrossOne), 2)),
      luma_sources_(padded_width_),
      chroma_sources_(padded_width_),
      tail_(padded_width_) {
  // An odd last column stands alone: it is read twice from a copy of its row.
  if (source_width % 2 == 1) odd_row_.resize((std::size_t{source_width} + 1) * 4);
}

bool BilinearNv12Scaler::Fits(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                              std::uint32_t height) const {
  return source_width == source_width_ && source_height == source_height_ && width == width_ && height == height_;
}

void BilinearNv12Scaler::Scale(const std::uint8_t* bgra, std::size_t pitch, std::uint8_t* luma,
                               std::uint8_t* chroma, std::size_t out_pitch, const gfx::Rect& area) {
  luma_sources_.Clear();
  chroma_sources_.Clear();
  const gfx::Rect inside = gfx::ClippedTo(area, width_, height_);
  if (inside.empty()) return;
  // Whole blocks of sixteen columns; those past the width go through tail_.
  const Columns columns{inside.left / 16 * 16, std::min((inside.right + 15) / 16 * 16, padded_width_)};
  const bool whole_blocks = columns.end <= width_;
  const std::uint32_t written = std::min(columns.end, width_) - columns.first;
  const std::size_t chroma_written = std::min<std::size_t>(columns.end, (width_ + 1) / 2 * 2) - columns.first;
  for (std::uint32_t y = inside.top; y < inside.bottom; ++y) {
    std::uint8_t* luma_row = luma + out_pitch * y;
    ScaleLumaRow(bgra, pitch, y, columns, whole_blocks ? luma_row : tail_.data());
    if (!whole_blocks) std::memcpy(luma_row + columns.first, tail_.data() + columns.first, written);
    // After a pair of rows, or the last row of the area on its own, the
    // chroma row they share, while most of its source rows are still cached.
    if ((y & 1) == 1 || y + 1 == inside.bottom) {
      std::uint8_t* chroma_row = chroma + out_pitch * (y / 2);
      ScaleChromaRow(bgra, pitch, y / 2, columns, whole_blocks ? chroma_row : tail_.data());
      if (!whole_blocks) std::memcpy(chroma_row + columns.first, tail_.data() + columns.first, chroma_written);
    }
  }
}

void BilinearNv12Scaler::ScaleLumaRow(const std::uint8_t* bgra, std::size_t pitch, std::uint32_t y,
                                      const Columns& span, std::uint8_t* luma) {
#ifdef LOMUND_BILINEAR_AVX2
  const std::int16_t* sources[kTaps];
  std::int16_t weights[kTaps];
  const int taps = WeightedRows(luma_sources_, rows_[y], kLumaDownOne, sources, weights,
                                [&](std::uint32_t index, std::int16_t* out) {
                                  const std::uint8_t* row = bgra + pitch * index;
                                  LumaAcross(row, index + 1 < source_height_ ? row + pitch : row, columns_,
                                             span.first, span.end, out);
                                });
  LumaRow(sources, weights, taps, span.first, span.end, luma);
#else
  (void)bgra, (void)pitch, (void)y, (void)span, (void)luma;
#endif
}

void BilinearNv12Scaler::ScaleChromaRow(const std::uint8_t* bgra, std::size_t pitch, std::uint32_t y,
                                        const Columns& span, std::uint8_t* chroma) {
#ifdef LOMUND_BILINEAR_AVX2
  const std::int16_t* sources[kChromaRowTaps];
  std::int16_t weights[kChromaRowTaps];
  const int taps = WeightedRows(chroma_sources_, chroma_rows_[y], kChromaDownOne, sources, weights,
                                [&](std::uint32_t index, std::int16_t* out) {
                                  const std::uint8_t* source = bgra + pitch * index;
                                  if (!odd_row_.empty()) {
                                    const std::size_t bytes = std::size_t{source_width_} * 4;
                                    std::memcpy(odd_row_.data(), source, bytes);
                                    std::memcpy(odd_row_.data() + bytes, source + bytes - 4, 4);
                                    source = odd_row_.data();
                                  }
                                  ChromaAcross(source, chroma_columns_, span.first / 2, span.end / 2, out);
                                });
  ChromaRow(sources, weights, taps, span.first / 2, span.end / 2, chroma);
#else
  (void)bgra, (void)pitch, (void)y, (void)span, (void)chroma;
#endif
}

}  // namespace lomund::platform::codec
