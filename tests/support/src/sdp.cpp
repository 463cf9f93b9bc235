/*
 * Writes an SDP session description for loopback RTP with one media section per SdpMedia, and
 * offers ready-made H.264 and AAC sections.
 */
#include "lomund/test/sdp.h"

#include <fmt/format.h>

namespace lomund::test {

// Every line ends in CRLF, and fmtp is written only when it is non-empty.
std::string WriteSdp(const std::vector<SdpMedia>& media) {
  std::string sdp =
      "v=0\r\n"
      "o=- 0 0 IN IP4 127.0.0.1\r\n"
      "s=lomund test\r\n"
      "c=IN IP4 127.0.0.1\r\n"
      "t=0 0\r\n";
  for (const SdpMedia& m : media) {
    sdp += fmt::format("m={} {} RTP/AVP {}\r\n", m.kind, m.port, m.payload_type);
    sdp += fmt::format("a=rtpmap:{} {}\r\n", m.payload_type, m.rtpmap);
    if (!m.fmtp.empty()) sdp += fmt::format("a=fmtp:{} {}\r\n", m.payload_type, m.fmtp);
  }
  return sdp;
}

// Uses dynamic payload type 96 with non-interleaved packetization mode 1.
SdpMedia H264SdpMedia(std::uint16_t port) {
  return {.kind = "video", .port = port, .payload_type = 96, .rtpmap = "H264/90000", .fmtp = "packetization-mode=1"};
}

// Describes RFC 3640 AAC-hbr with 13-bit AU sizes and 3-bit indices. config_hex goes into config
// unchanged.
SdpMedia AacSdpMedia(std::uint16_t port, int sample_rate, int channels, const std::string& config_hex) {
  return {.kind = "audio",
          .port = port,
          .payload_type = 97,
          .rtpmap = fmt::format("mpeg4-generic/{}/{}", sample_rate, channels),
          .fmtp = fmt::format("streamtype=5; profile-level-id=15; mode=AAC-hbr; sizelength=13; indexlength=3; "
                              "indexdeltalength=3; config={}",
                              config_hex)};
}

}  // namespace lomund::test
