#pragma once
// What the H.264 and AAC encoders share in driving a transform.

#include <string>

#include "lomund/platform/codec/transform.h"

namespace lomund::encode {

// The activation's friendly name in UTF-8, "<unnamed MFT>" when it has none.
std::string FriendlyName(const platform::codec::IMFActivate& activate);

}  // namespace lomund::encode
