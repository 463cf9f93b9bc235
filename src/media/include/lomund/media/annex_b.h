#pragma once
// H.264 Annex B byte streams: NAL units separated by 00 00 01 or 00 00 00 01.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/h264_nal.h"
#include "lomund/media/bytes.h"

namespace lomund::media {

inline constexpr std::size_t kNoStartCode = static_cast<std::size_t>(-1);

using ::lomund::kNalTypeIdr;
using ::lomund::kNalTypePps;
using ::lomund::kNalTypeSps;
using ::lomund::NalType;

// Position just after the next start code at or after `start`, or
// kNoStartCode. `start_code_position` receives where the start code begins
// (kNoStartCode when there is none).
std::size_t FindStartCode(ByteSpan buffer, std::size_t start, std::size_t& start_code_position);

// One span per non-empty NAL unit, pointing into `buffer`; trailing zero bytes
// of each unit are dropped. Bytes before the first start code are ignored.
std::vector<ByteSpan> SplitAnnexB(ByteSpan buffer);

// True when the buffer's first NAL unit exists and has the given type.
bool FirstNalTypeIs(ByteSpan buffer, std::uint8_t nal_type);

// True when any NAL unit is an IDR slice.
bool ContainsIdr(ByteSpan buffer);

// The payload without emulation-prevention bytes (03 after two zero bytes).
Bytes StripEmulationPrevention(ByteSpan payload);

// Appends 00 00 00 01 and the NAL unit.
void AppendAnnexBNal(Bytes& out, ByteSpan nal);

}  // namespace lomund::media
