/*
 * Builds the fmtp text from the AU-size and AU-Index bit widths, followed by the hex-encoded
 * AudioSpecificConfig.
 */
#include "lomund/media/aac_rtp_format.h"

#include <fmt/format.h>

#include "lomund/media/hex.h"

namespace lomund::media {

std::string AacFmtpParameters(ByteSpan audio_specific_config) {
  return fmt::format(
      "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength={};indexlength={};indexdeltalength={};config={}",
      kAacAuSizeBits, kAacAuIndexBits, kAacAuIndexBits, HexEncode(audio_specific_config));
}

}  // namespace lomund::media
