#pragma once
// The software H.264 encoder the session tests encode captured pictures with.

#include <cstdint>
#include <memory>

#include "lomund/encode/h264_encoder.h"

namespace lomund::session {

// libx264 encoding `width`x`height` textures of `device` at `bitrate_bps`.
inline std::shared_ptr<encode::H264Encoder> Libx264Encoder(platform::gfx::Device* device, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t bitrate_bps) {
  encode::H264EncoderConfig config;
  config.width = width;
  config.height = height;
  config.bitrate_bps = bitrate_bps;
  config.device = device;
  return encode::CreateH264Encoder(config);
}

}  // namespace lomund::session
