#include "lomund/test/swscale_nv12.h"

#include <stdexcept>

extern "C" {
#include <libswscale/swscale.h>
}

namespace lomund::test {

SwscaleBgraToNv12::SwscaleBgraToNv12(int width, int height)
    : width_(width),
      height_(height),
      // Point sampling with full-resolution chroma input and accurate rounding:
      // the closest libswscale comes to a plain matrix per pixel.
      context_(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_NV12,
                              SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr)) {
  if (context_ == nullptr) throw std::runtime_error("sws_getContext failed");
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Source full range, destination limited range, both BT.709.
  sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
}

SwscaleBgraToNv12::~SwscaleBgraToNv12() { sws_freeContext(context_); }

void SwscaleBgraToNv12::Convert(std::span<const std::uint8_t> bgra, std::size_t stride, std::span<std::uint8_t> nv12) {
  const std::uint8_t* source[] = {bgra.data()};
  const int source_stride[] = {static_cast<int>(stride)};
  std::uint8_t* destination[] = {nv12.data(), nv12.data() + static_cast<std::size_t>(width_) * height_};
  const int destination_stride[] = {width_, width_};
  sws_scale(context_, source, source_stride, 0, height_, destination, destination_stride);
}

}  // namespace lomund::test
