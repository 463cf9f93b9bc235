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

// Weights are out of 64; colour coefficients carry 20 fraction bits over
// samples that are 64 times their 8-bit value.
constexpr int kWeightOne = 64;
constexpr int kCoefficientBits = 20;

std::int16_t Coefficient(double value) {
  return static_cast<std::int16_t>(std::lround(value * (1 << kCoefficientBits) / kWeightOne));
}

// BT.709: Y = kr R + kg G + kb B scaled to 219 levels, Cb and Cr to 224.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr double kLumaRange = 219.0 / 255, kChromaRange = 224.0 / 255;

// Taps of `count` outputs (then repeated up to `padded`) spread over `source`
// inputs, centres aligned: a triangle as wide as two input pixels, or two
// output pixels when shrinking, so that a shrink averages what it drops.
std::vector<BilinearNv12Scaler::Tap> MakeTaps(std::uint32_t source, std::uint32_t count, std::uint32_t padded) {
  const double ratio = double(source) / count;
  const double radius = std::max(1.0, ratio);
  std::vector<BilinearNv12Scaler::Tap> taps(padded);
  for (std::uint32_t i = 0; i < padded; ++i) {
    const double centre = (std::min(i, count - 1) + 0.5) * ratio - 0.5;
    const auto first_reach = static_cast<std::int64_t>(std::floor(centre - radius)) + 1;
    const std::uint32_t first = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(first_reach, 0, std::int64_t{source} - BilinearNv12Scaler::kTaps));
    double weights[BilinearNv12Scaler::kTaps] = {};
    double total = 0;
    for (std::int64_t j = first_reach; j < first_reach + BilinearNv12Scaler::kTaps; ++j) {
      const double weight = std::max(0.0, 1 - std::abs(double(j) - centre) / radius);
      // Beyond an edge the edge pixel stands in.
      const std::int64_t at = std::clamp<std::int64_t>(j, 0, std::int64_t{source} - 1);
      weights[at - first] += weight;
      total += weight;
    }
    BilinearNv12Scaler::Tap& tap = taps[i];
    tap.index = first;
    int sum = 0, largest = 0;
    for (int k = 0; k < BilinearNv12Scaler::kTaps; ++k) {
      tap.weights[k] = static_cast<std::uint8_t>(std::lround(weights[k] / total * kWeightOne));
      sum += tap.weights[k];
      if (tap.weights[k] > tap.weights[largest]) largest = k;
    }
    tap.weights[largest] = static_cast<std::uint8_t>(tap.weights[largest] + kWeightOne - sum);
  }
  return taps;
}

#ifdef LOMUND_BILINEAR_AVX2

// Every function using AVX2 is compiled for it; callers check the processor first.
#define LOMUND_AVX2 __attribute__((target("avx2")))

LOMUND_AVX2 __m128i Load(const std::int16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
LOMUND_AVX2 __m256i Load256(const std::int16_t* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }
LOMUND_AVX2 __m256i LoadPixels(const std::uint8_t* bgra, const BilinearNv12Scaler::Tap& low,
                               const BilinearNv12Scaler::Tap& high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + 4 * std::size_t{low.index}))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgra + 4 * std::size_t{high.index})), 1);
}

// One source row to `padded` columns of B, G, R, A x 64, four columns at a
// time: columns x and x + 2 in one register, x + 1 and x + 3 in the other,
// with their weights laid out in that order.
LOMUND_AVX2 void ScaleRowAcross(const std::uint8_t* bgra, const BilinearNv12Scaler::Tap* columns,
                                                    const std::uint8_t* weights, std::uint32_t padded,
                                                    std::int16_t* out) {
  // Each channel of neighbours 0 and 1, then of neighbours 2 and 3, side by side.
  const __m256i pair_channels = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                                 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  for (std::uint32_t x = 0; x < padded; x += 4) {
    const __m256i* group = reinterpret_cast<const __m256i*>(weights + 16 * std::size_t{x});
    const __m256i even = _mm256_maddubs_epi16(
        _mm256_shuffle_epi8(LoadPixels(bgra, columns[x], columns[x + 2]), pair_channels), _mm256_loadu_si256(group));
    const __m256i odd = _mm256_maddubs_epi16(
        _mm256_shuffle_epi8(LoadPixels(bgra, columns[x + 1], columns[x + 3]), pair_channels),
        _mm256_loadu_si256(group + 1));
    const __m256i sums = _mm256_add_epi16(_mm256_unpacklo_epi64(even, odd), _mm256_unpackhi_epi64(even, odd));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t{x}), sums);
  }
}

// Blends four scaled rows into one output row at full colour and writes its
// luma, sixteen pixels at a time.
LOMUND_AVX2 void BlendRowAndLuma(const std::int16_t* const* rows, BilinearNv12Scaler::Tap row,
                                                     std::uint32_t padded, std::int16_t* blended, std::uint8_t* luma) {
  // Row weights as Q15 fractions for a rounding high multiply; a whole weight
  // of 64 becomes 32767, off by 1/32768.
  __m256i weights[BilinearNv12Scaler::kTaps];
  for (int k = 0; k < BilinearNv12Scaler::kTaps; ++k) {
    weights[k] = _mm256_set1_epi16(static_cast<std::int16_t>(std::min(row.weights[k] * (32768 / kWeightOne), 32767)));
  }
  const __m256i luma_coefficients = _mm256_setr_epi16(
      Coefficient(kKb * kLumaRange), Coefficient(kKg * kLumaRange), Coefficient(kKr * kLumaRange), 0,
      Coefficient(kKb * kLumaRange), Coefficient(kKg * kLumaRange), Coefficient(kKr * kLumaRange), 0,
      Coefficient(kKb * kLumaRange), Coefficient(kKg * kLumaRange), Coefficient(kKr * kLumaRange), 0,
      Coefficient(kKb * kLumaRange), Coefficient(kKg * kLumaRange), Coefficient(kKr * kLumaRange), 0);
  const __m256i luma_offset = _mm256_set1_epi32((16 << kCoefficientBits) + (1 << (kCoefficientBits - 1)));
  for (std::uint32_t x = 0; x < padded; x += 16) {
    __m256i pixels[4];  // four pixels each: two per lane
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = 4 * std::size_t{x} + 16 * k;
      pixels[k] = _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhrs_epi16(Load256(rows[0] + at), weights[0]),
                                                    _mm256_mulhrs_epi16(Load256(rows[1] + at), weights[1])),
                                   _mm256_add_epi16(_mm256_mulhrs_epi16(Load256(rows[2] + at), weights[2]),
                                                    _mm256_mulhrs_epi16(Load256(rows[3] + at), weights[3])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(blended + at), pixels[k]);
    }
    // Lanes hold pixels 0 1 4 5 | 2 3 6 7, then 8 9 12 13 | 10 11 14 15.
    const __m256i first = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(pixels[0], luma_coefficients),
                                           _mm256_madd_epi16(pixels[1], luma_coefficients)),
                         luma_offset),
        kCoefficientBits);
    const __m256i second = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_hadd_epi32(_mm256_madd_epi16(pixels[2], luma_coefficients),
                                           _mm256_madd_epi16(pixels[3], luma_coefficients)),
                         luma_offset),
        kCoefficientBits);
    const __m256i words = _mm256_packs_epi32(first, second);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    // Low lane: 0 1 4 5 8 9 12 13; high lane: 2 3 6 7 10 11 14 15.
    const __m128i in_order =
        _mm_unpacklo_epi16(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x), in_order);
  }
}

// Cb,Cr of each 2x2 block of two output rows at full colour.
LOMUND_AVX2 void ChromaRow(const std::int16_t* upper, const std::int16_t* lower,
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
#ifdef LOMUND_BILINEAR_AVX2
  const auto shrinks_by_at_most_half = [](std::uint32_t source, std::uint32_t output) {
    return output >= 2 && source >= BilinearNv12Scaler::kTaps && source >= output &&
           source <= 2 * std::uint64_t{output};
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
      columns_(MakeTaps(source_width, width, padded_width_)),
      rows_(MakeTaps(source_height, height, height)),
      tail_(padded_width_) {
  // Per four columns, in the order the kernel pairs them: x, x + 2, x + 1, x + 3.
  for (std::uint32_t x = 0; x < padded_width_; x += 4) {
    for (const std::uint32_t column : {x, x + 2, x + 1, x + 3}) {
      for (int pair = 0; pair < kTaps; pair += 2) {
        for (int channel = 0; channel < 4; ++channel) {
          column_weights_.push_back(columns_[column].weights[pair]);
          column_weights_.push_back(columns_[column].weights[pair + 1]);
        }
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
  for (int slot = 0; slot < kTaps; ++slot) {
    if (scaled_row_index_[slot] == row) return scaled_rows_[slot].data();
  }
  // Rows are needed in rising windows: the lowest one held is not needed again.
  const int slot = static_cast<int>(std::min_element(std::begin(scaled_row_index_), std::end(scaled_row_index_)) -
                                    std::begin(scaled_row_index_));
#ifdef LOMUND_BILINEAR_AVX2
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
#ifdef LOMUND_BILINEAR_AVX2
  std::fill(std::begin(scaled_row_index_), std::end(scaled_row_index_), -1);
  const bool whole_blocks = padded_width_ == width_;
  const std::size_t chroma_bytes = (width_ + 1) / 2 * 2;
  for (std::uint32_t y = 0; y < height_; ++y) {
    const Tap row = rows_[y];
    const std::int16_t* sources[kTaps];
    for (int k = 0; k < kTaps; ++k) sources[k] = HorizontalRow(bgra, pitch, row.index + k);
    std::uint8_t* luma_row = luma + out_pitch * y;
    BlendRowAndLuma(sources, row, padded_width_, blended_[y & 1].data(), whole_blocks ? luma_row : tail_.data());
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
