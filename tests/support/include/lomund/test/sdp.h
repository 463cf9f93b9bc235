#pragma once
// Session descriptions that point a receiving ffmpeg at RTP on 127.0.0.1.

#include <cstdint>
#include <string>
#include <vector>

namespace lomund::test {

struct SdpMedia {
  std::string kind;  // "video" or "audio"
  std::uint16_t port = 0;
  int payload_type = 96;
  std::string rtpmap;  // e.g. "H264/90000"
  std::string fmtp;    // parameters after "a=fmtp:<pt> ", may be empty
};

std::string WriteSdp(const std::vector<SdpMedia>& media);

// The usual descriptions of this project's streams.
SdpMedia H264SdpMedia(std::uint16_t port);
SdpMedia AacSdpMedia(std::uint16_t port, int sample_rate, int channels, const std::string& config_hex);

}  // namespace lomund::test
