/*
 * Draws random RTP values from std::random_device.
 */
#include <random>

#include "rtp_header.h"

namespace lomund::media {

std::uint32_t RandomRtpValue() {
  std::random_device device;
  const std::uint32_t first = device();
  const std::uint32_t second = device();
  return first ^ (second << 16);
}

}  // namespace lomund::media
