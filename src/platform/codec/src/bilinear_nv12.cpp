#include "bilinear_nv12.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LOMUND_BILINEAR_SSSE3 1
#endif

namespace lomund::platform::codec {

namespace {

// Weights are out of 64; colour coefficients carry 20 fraction bits over
// samples that are 64 times their 8-bit value.
constexpr int kWeightOne = 64;
constexpr int kWeightBits = 6;
constexpr int kCoefficientBits = 20;

std::int16_t Coefficient(double value) {
  return static_cast<std::int16_t>(std::lround(value * (1 << kCoefficientBits) / kWeightOne));
}

// BT.709: Y = kr R + kg G + kb B scaled to 219 levels, Cb and Cr to 224.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr double kLumaRange = 219.0 / 255, kChromaRange = 224.0 / 255;

// Taps of `count` outputs (then repeated up to `padded`) spread over `source` inputs, centres aligned.
std::vector<BilinearNv12Scaler::Tap> MakeTaps(std::uint32_t source, std::uint32_t count, std::uint32_t padded) {
  std::vector<BilinearNv12Scaler::Tap> taps(padded);
  for (std::uint32_t i = 0; i < padded; ++i) {
    const std::uint32_t at = std::min(i, count - 1);
    const double position = std::clamp((at + 0.5) * source / count - 0.5, 0.0, double(source - 1));
    const std::uint32_t first = std::min(static_cast<std::uint32_t>(position), source - 2);
    const int second = std::clamp(static_cast<int>(std::lround((position - first) * kWeightOne)), 0, kWeightOne);
    taps[i] = {first, static_cast<std::uint8_t>(kWeightOne - second), static_cast<std::uint8_t>(second)};
  }
  return taps;
}

#ifdef LOMUND_BILINEAR_SSSE3

__m128i Load(const std::int16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// One source row to `padded` columns of B, G, R, A x 64.
__attribute__((target("ssse3"))) void ScaleRowAcross(const std::uint8_t* bgra, const BilinearNv12Scaler::Tap* columns,
                                                     const std::uint8_t* weights, std::uint32_t padded,
                                                     std::int16_t* out) {
  // Each channel of the two neighbours side by side, for both columns.
  const __m128i pair_channels = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  for (std::uint32_t x = 0; x < padded; x += 2) {
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bgra + 4 * std::size_t{columns[x].index}));
    const __m128i second =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bgra + 4 * std::size_t{columns[x + 1].index}));
    const __m128i pixels = _mm_shuffle_epi8(_mm_unpacklo_epi64(first, second), pair_channels);
    const __m128i weight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 8 * std::size_t{x}));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}), _mm_maddubs_epi16(pixels, weight));
  }
}

// Blends two scaled rows into one output row at full colour and writes its luma.
__attribute__((target("ssse3"))) void BlendRowAndLuma(const std::int16_t* upper, const std::int16_t* lower,
                                                      BilinearNv12Scaler::Tap row, std::uint32_t padded,
                                                      std::int16_t* blended, std::uint8_t* luma) {
  const __m128i weights = _mm_set1_epi32(row.first | (row.second << 16));
  const __m128i half_weight = _mm_set1_epi32(kWeightOne / 2);
  const __m128i luma_coefficients =
      _mm_setr_epi16(Coefficient(kKb * kLumaRange), Coefficient(kKg * kLumaRange), Coefficient(kKr * kLumaRange), 0,
                     Coefficient(kKb * kLumaRange), Coefficient(kKg * kLumaRange), Coefficient(kKr * kLumaRange), 0);
  const __m128i luma_offset = _mm_set1_epi32((16 << kCoefficientBits) + (1 << (kCoefficientBits - 1)));
  for (std::uint32_t x = 0; x < padded; x += 8) {
    __m128i pixels[4];  // two pixels each
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = 4 * std::size_t{x} + 8 * k;
      const __m128i a = Load(upper + at), b = Load(lower + at);
      const __m128i low = _mm_srai_epi32(
          _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights), half_weight), kWeightBits);
      const __m128i high = _mm_srai_epi32(
          _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), weights), half_weight), kWeightBits);
      pixels[k] = _mm_packs_epi32(low, high);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blended + at), pixels[k]);
    }
    const __m128i first = _mm_srai_epi32(
        _mm_add_epi32(_mm_hadd_epi32(_mm_madd_epi16(pixels[0], luma_coefficients),
                                     _mm_madd_epi16(pixels[1], luma_coefficients)),
                      luma_offset),
        kCoefficientBits);
    const __m128i second = _mm_srai_epi32(
        _mm_add_epi32(_mm_hadd_epi32(_mm_madd_epi16(pixels[2], luma_coefficients),
                                     _mm_madd_epi16(pixels[3], luma_coefficients)),
                      luma_offset),
        kCoefficientBits);
    const __m128i words = _mm_packs_epi32(first, second);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(luma + x), _mm_packus_epi16(words, words));
  }
}

// Cb,Cr of each 2x2 block of two output rows at full colour.
__attribute__((target("ssse3"))) void ChromaRow(const std::int16_t* upper, const std::int16_t* lower,
                                                std::uint32_t padded, std::uint8_t* chroma) {
  const __m128i cb_coefficients = _mm_setr_epi16(
      Coefficient(0.5 * kChromaRange), Coefficient(-kKg / (2 * (1 - kKb)) * kChromaRange),
      Coefficient(-kKr / (2 * (1 - kKb)) * kChromaRange), 0, Coefficient(0.5 * kChromaRange),
      Coefficient(-kKg / (2 * (1 - kKb)) * kChromaRange), Coefficient(-kKr / (2 * (1 - kKb)) * kChromaRange), 0);
  const __m128i cr_coefficients = _mm_setr_epi16(
      Coefficient(-kKb / (2 * (1 - kKr)) * kChromaRange), Coefficient(-kKg / (2 * (1 - kKr)) * kChromaRange),
      Coefficient(0.5 * kChromaRange), 0, Coefficient(-kKb / (2 * (1 - kKr)) * kChromaRange),
      Coefficient(-kKg / (2 * (1 - kKr)) * kChromaRange), Coefficient(0.5 * kChromaRange), 0);
  const __m128i offset = _mm_set1_epi32((128 << kCoefficientBits) + (1 << (kCoefficientBits - 1)));
  for (std::uint32_t x = 0; x < padded; x += 8) {
    __m128i blocks[4];  // the mean of one 2x2 block in the low half
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = 4 * std::size_t{x} + 8 * k;
      const __m128i rows = _mm_avg_epu16(Load(upper + at), Load(lower + at));
      blocks[k] = _mm_avg_epu16(rows, _mm_srli_si128(rows, 8));
    }
    const __m128i first = _mm_unpacklo_epi64(blocks[0], blocks[1]);
    const __m128i second = _mm_unpacklo_epi64(blocks[2], blocks[3]);
    const __m128i cb = _mm_srai_epi32(
        _mm_add_epi32(_mm_hadd_epi32(_mm_madd_epi16(first, cb_coefficients), _mm_madd_epi16(second, cb_coefficients)),
                      offset),
        kCoefficientBits);
    const __m128i cr = _mm_srai_epi32(
        _mm_add_epi32(_mm_hadd_epi32(_mm_madd_epi16(first, cr_coefficients), _mm_madd_epi16(second, cr_coefficients)),
                      offset),
        kCoefficientBits);
    const __m128i pairs = _mm_packs_epi32(_mm_unpacklo_epi32(cb, cr), _mm_unpackhi_epi32(cb, cr));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(chroma + x), _mm_packus_epi16(pairs, pairs));
  }
}

#endif

}  // namespace

bool BilinearNv12Scaler::Suits(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                               std::uint32_t height) {
#ifdef LOMUND_BILINEAR_SSSE3
  const auto shrinks_by_at_most_half = [](std::uint32_t source, std::uint32_t output) {
    return output >= 2 && source >= output && source <= 2 * std::uint64_t{output};
  };
  return __builtin_cpu_supports("ssse3") && shrinks_by_at_most_half(source_width, width) &&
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
      padded_width_((width + 7) / 8 * 8),
      columns_(MakeTaps(source_width, width, padded_width_)),
      rows_(MakeTaps(source_height, height, height)),
      tail_(padded_width_) {
  for (std::uint32_t x = 0; x < padded_width_; x += 2) {
    for (const Tap& tap : {columns_[x], columns_[x + 1]}) {
      for (int channel = 0; channel < 4; ++channel) {
        column_weights_.push_back(tap.first);
        column_weights_.push_back(tap.second);
      }
    }
  }
  for (auto& row : scaled_rows_) row.resize(std::size_t{padded_width_} * 4);
  for (auto& row : blended_) row.resize(std::size_t{padded_width_} * 4);
}

bool BilinearNv12Scaler::Fits(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                              std::uint32_t height) const {
  return source_width == source_width_ && source_height == source_height_ && width == width_ && height == height_;
}

const std::int16_t* BilinearNv12Scaler::HorizontalRow(const std::uint8_t* bgra, std::size_t pitch,
                                                      std::uint32_t row) {
  for (int slot = 0; slot < 2; ++slot) {
    if (scaled_row_index_[slot] == row) return scaled_rows_[slot].data();
  }
  // Rows are needed in rising order: the lower one held is not needed again.
  const int slot = scaled_row_index_[0] < scaled_row_index_[1] ? 0 : 1;
#ifdef LOMUND_BILINEAR_SSSE3
  ScaleRowAcross(bgra + pitch * row, columns_.data(), column_weights_.data(), padded_width_,
                 scaled_rows_[slot].data());
#else
  (void)bgra, (void)pitch;
#endif
  scaled_row_index_[slot] = row;
  return scaled_rows_[slot].data();
}

void BilinearNv12Scaler::Scale(const std::uint8_t* bgra, std::size_t pitch, std::uint8_t* luma,
                               std::uint8_t* chroma, std::size_t out_pitch) {
#ifdef LOMUND_BILINEAR_SSSE3
  scaled_row_index_[0] = scaled_row_index_[1] = -1;
  const bool whole_blocks = padded_width_ == width_;
  const std::size_t chroma_bytes = (width_ + 1) / 2 * 2;
  for (std::uint32_t y = 0; y < height_; ++y) {
    const Tap row = rows_[y];
    const std::int16_t* upper = HorizontalRow(bgra, pitch, row.index);
    const std::int16_t* lower = HorizontalRow(bgra, pitch, row.index + 1);
    std::uint8_t* luma_row = luma + out_pitch * y;
    BlendRowAndLuma(upper, lower, row, padded_width_, blended_[y & 1].data(), whole_blocks ? luma_row : tail_.data());
    if (!whole_blocks) std::memcpy(luma_row, tail_.data(), width_);
    // A pair of rows, or the last row of an odd height on its own.
    if ((y & 1) == 1 || y + 1 == height_) {
      std::uint8_t* chroma_row = chroma + out_pitch * (y / 2);
      ChromaRow(blended_[0].data(), blended_[y & 1].data(), padded_width_, whole_blocks ? chroma_row : tail_.data());
      if (!whole_blocks) std::memcpy(chroma_row, tail_.data(), chroma_bytes);
    }
  }
#else
  (void)bgra, (void)pitch, (void)luma, (void)chroma, (void)out_pitch;
#endif
}

}  // namespace lomund::platform::codec
