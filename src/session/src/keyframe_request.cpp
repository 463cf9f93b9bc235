/*
 * Holds only a weak reference, so a stored request never keeps the encoder alive.
 */
#include "keyframe_request.h"

namespace lomund::session {

std::function<void()> KeyframeRequestFor(const std::shared_ptr<encode::H264Encoder>& encoder) {
  return [weak = std::weak_ptr<encode::H264Encoder>(encoder)] {
    if (const std::shared_ptr<encode::H264Encoder> alive = weak.lock()) alive->RequestKeyframe();
  };
}

}  // namespace lomund::session
