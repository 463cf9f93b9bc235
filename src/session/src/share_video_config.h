#pragma once
// How a share's pictures are encoded, for the live picture and the holding
// clip alike: whole frames per second, a keyframe every two seconds,
// hardware first.

#include <cstdint>

#include "lomund/encode/h264_encoder.h"

namespace lomund::session {

inline constexpr std::uint32_t kKeyframeIntervalSeconds = 2;

inline encode::H264EncoderConfig ShareVideoConfig(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                  std::uint32_t kbps, encode::H264Profile profile) {
  encode::H264EncoderConfig video;
  video.width = width;
  video.height = height;
  video.fps_numerator = fps;
  video.fps_denominator = 1;
  video.bitrate_bps = kbps * 1000;
  video.keyframe_interval_seconds = kKeyframeIntervalSeconds;
  video.profile = profile;
  video.prefer_hardware = true;
  return video;
}

}  // namespace lomund::session
