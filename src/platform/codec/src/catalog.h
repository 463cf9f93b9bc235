#pragma once
// The libavcodec encoders each category offers, in merit order.

#include "lomund/platform/codec/transform.h"

namespace lomund::platform::codec {

// Hardware (VAAPI, NVENC, QSV) or software (libx264) H.264 encoders that this
// libavcodec was built with.
ActivateList H264EncoderActivations(bool hardware);
ActivateList AacEncoderActivations();

}  // namespace lomund::platform::codec
