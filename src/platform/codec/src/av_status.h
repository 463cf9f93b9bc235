#pragma once
// libavcodec results as HRESULTs: errno-style errors keep their errno (and its
// text); libavutil's own tagged errors get codes of this facility whose texts
// are registered with the core.

#include "lomund/hresult.h"

namespace lomund::platform::codec {

HRESULT HResultFromAv(int av_error);

// Registers the texts of this facility's codes once.
void RegisterCodecTexts();

}  // namespace lomund::platform::codec
