#pragma once
// Keyframe requests from RTSP players and viewers reach the share's encoder
// only while it exists: a stream can outlive its share, and a request may
// come in after the share has stopped.

#include <functional>
#include <memory>

#include "lomund/encode/h264_encoder.h"

namespace lomund::session {

// Asks the encoder for a keyframe while it exists; does nothing afterwards.
std::function<void()> KeyframeRequestFor(const std::shared_ptr<encode::H264Encoder>& encoder);

}  // namespace lomund::session
