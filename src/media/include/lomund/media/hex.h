#pragma once
// Lower-case hexadecimal text of bytes, as carried in session descriptions.

#include <string>
#include <string_view>

#include "lomund/media/bytes.h"

namespace lomund::media {

// Two lower-case digits per byte, high nibble first.
std::string HexEncode(ByteSpan bytes);

// Pairs of digits (either case) to bytes. An odd length or any other
// character gives an empty result, never a partial one.
Bytes HexDecode(std::string_view text);

}  // namespace lomund::media
