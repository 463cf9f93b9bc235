#include "average_down.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace lomund::ui {
namespace {

constexpr int kSamplesPerAxis = 2;
constexpr std::uint32_t kPixelsPerThumbnailPixel = 4 * kSamplesPerAxis * kSamplesPerAxis;

// Where the samples fall along one axis: kSamplesPerAxis evenly spread over
// each of the `to` patches that `from` pixels make. Each sample is two
// neighbouring pixels, so the last starts one before the end.
std::vector<int> SamplePositions(int from, int to) {
  const std::int64_t cells = std::int64_t{to} * kSamplesPerAxis;
  std::vector<int> positions(static_cast<std::size_t>(cells));
  for (std::int64_t i = 0; i < cells; ++i) {
    positions[static_cast<std::size_t>(i)] = std::min(static_cast<int>((2 * i + 1) * from / (2 * cells)), from - 2);
  }
  return positions;
}

int Mean(std::uint32_t sum) {
  return static_cast<int>((sum + kPixelsPerThumbnailPixel / 2) / kPixelsPerThumbnailPixel);
}

}  // namespace

QImage AverageDown(const QImage& image, QSize size) {
  const std::vector<int> columns = SamplePositions(image.width(), size.width());
  const std::vector<int> lines = SamplePositions(image.height(), size.height());
  QImage thumbnail(size, QImage::Format_RGB32);
  std::array<const QRgb*, 2 * kSamplesPerAxis> rows{};
  for (int y = 0; y < size.height(); ++y) {
    for (int j = 0; j < kSamplesPerAxis; ++j) {
      const int line = lines[static_cast<std::size_t>(y * kSamplesPerAxis + j)];
      rows[2 * j] = reinterpret_cast<const QRgb*>(image.constScanLine(line));
      rows[2 * j + 1] = reinterpret_cast<const QRgb*>(image.constScanLine(line + 1));
    }
    auto* out = reinterpret_cast<QRgb*>(thumbnail.scanLine(y));
    const int* at = columns.data();
    for (int x = 0; x < size.width(); ++x, at += kSamplesPerAxis) {
      // Red and blue side by side in one sum, green in another: 16 bits a
      // channel hold the 16 pixels of 255.
      std::uint32_t red_blue = 0;
      std::uint32_t green = 0;
      for (const QRgb* row : rows) {
        for (int i = 0; i < kSamplesPerAxis; ++i) {
          const QRgb left = row[at[i]];
          const QRgb right = row[at[i] + 1];
          red_blue += (left & 0x00FF00FFu) + (right & 0x00FF00FFu);
          green += ((left >> 8) & 0xFFu) + ((right >> 8) & 0xFFu);
        }
      }
      out[x] = qRgb(Mean(red_blue >> 16), Mean(green), Mean(red_blue & 0xFFFFu));
    }
  }
  return thumbnail;
}

}  // namespace lomund::ui
