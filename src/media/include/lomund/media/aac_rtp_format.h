#pragma once
// The AAC payload format of a share's audio track (RFC 3640 "mpeg4-generic",
// AAC-hbr): each packet starts with the AU-headers-length and one AU header,
// a 13-bit AU-size then a 3-bit AU-Index.

#include <cstddef>
#include <string>

#include "lomund/media/bytes.h"

namespace lomund::media {

inline constexpr int kAacAuSizeBits = 13;
inline constexpr int kAacAuIndexBits = 3;  // AU-Index-delta has as many
// AU-headers-length and one AU header.
inline constexpr std::size_t kAacAuHeaderSectionBytes = 4;
// The largest access unit the AU-size field holds.
inline constexpr std::size_t kAacMaxAuSize = (std::size_t{1} << kAacAuSizeBits) - 1;

// The "a=fmtp" parameters that describe this format, carrying the stream's
// AudioSpecificConfig.
std::string AacFmtpParameters(ByteSpan audio_specific_config);

}  // namespace lomund::media
