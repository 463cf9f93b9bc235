/*
 * Converts BGRA pictures to NV12 with libswscale using BT.709. SwscaleBgraToNv12 keeps one context
 * for repeated conversions into a buffer the caller provides. SwscaleToNv12 builds and frees a
 * context on each call and returns a buffer sized for the result. Psnr measures how close two
 * pictures are.
 */
#include "lomund/test/swscale_nv12.h"

#include <cmath>
#include <stdexcept>

extern "C" {
#include <libswscale/swscale.h>
}

namespace lomund::test {
namespace {

// BGRA to NV12 with BT.709 on both sides, full range in and limited range out.
SwsContext* Bt709Context(int source_width, int source_height, int width, int height, int flags) {
  SwsContext* context = sws_getContext(source_width, source_height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_NV12,
                                       flags, nullptr, nullptr, nullptr);
  if (context == nullptr) throw std::runtime_error("sws_getContext failed");
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // After the context come the source table and full range (1), then the destination table and
  // limited range (0), brightness 0, and contrast and saturation at 1 << 16, which is 1.0 in
  // libswscale's 16.16 fixed point.
  sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  return context;
}

}  // namespace

SwscaleBgraToNv12::SwscaleBgraToNv12(int width, int height)
    : source_height_(height),
      width_(width),
      height_(height),
      // Point sampling with full-resolution chroma input and accurate rounding:
      // the closest libswscale comes to a plain matrix per pixel.
      context_(Bt709Context(width, height, width, height, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP)) {}

SwscaleBgraToNv12::SwscaleBgraToNv12(int source_width, int source_height, int width, int height)
    : source_height_(source_height),
      width_(width),
      height_(height),
      context_(Bt709Context(source_width, source_height, width, height, SWS_BILINEAR | SWS_FULL_CHR_H_INP)) {}

SwscaleBgraToNv12::~SwscaleBgraToNv12() { sws_freeContext(context_); }

void SwscaleBgraToNv12::Convert(std::span<const std::uint8_t> bgra, std::size_t stride, std::span<std::uint8_t> nv12) {
  const std::uint8_t* source[] = {bgra.data()};
  const int source_stride[] = {static_cast<int>(stride)};
  // The interleaved chroma plane follows the width_*height_ luma bytes and uses width_ bytes per
  // row, so nv12 must hold the luma plane plus those chroma rows.
  std::uint8_t* destination[] = {nv12.data(), nv12.data() + static_cast<std::size_t>(width_) * height_};
  const int destination_stride[] = {width_, width_};
  // The whole source picture goes in as one slice starting at row 0.
  sws_scale(context_, source, source_stride, 0, source_height_, destination, destination_stride);
}

std::vector<std::uint8_t> SwscaleToNv12(std::span<const std::uint8_t> bgra, std::size_t stride, int source_width,
                                        int source_height, int width, int height, SwscaleFilter filter) {
  SwsContext* context = Bt709Context(source_width, source_height, width, height,
                                     filter == SwscaleFilter::Bicubic ? SWS_BICUBIC : SWS_BILINEAR);
  // Rounds the width up to even. Width 7 gives a chroma stride of 8, and with height 7 the buffer
  // is 49 + 8*4 = 81 bytes.
  const int chroma_width = (width + 1) / 2 * 2;
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(width) * height +
                                 static_cast<std::size_t>(chroma_width) * ((height + 1) / 2));
  const std::uint8_t* source[] = {bgra.data()};
  const int source_stride[] = {static_cast<int>(stride)};
  std::uint8_t* destination[] = {nv12.data(), nv12.data() + static_cast<std::size_t>(width) * height};
  const int destination_stride[] = {width, chroma_width};
  sws_scale(context, source, source_stride, 0, source_height, destination, destination_stride);
  sws_freeContext(context);
  return nv12;
}

double Psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size() || a.empty()) throw std::invalid_argument("pictures of different sizes");
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double difference = double(a[i]) - double(b[i]);
    sum += difference * difference;
  }
  // Identical pictures would divide by zero below, so they get the fixed value 99.
  if (sum == 0) return 99;
  // Computes 10*log10(255² / mean squared error). For example, 4 bytes whose squared differences
  // sum to 4 give an MSE of 1 and about 48.13 dB.
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

}  // namespace lomund::test
