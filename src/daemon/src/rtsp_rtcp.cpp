#include "lomund/daemon/rtsp_rtcp.h"

#include <string_view>

#include "lomund/big_endian.h"

namespace lomund::daemon {
namespace {

constexpr std::string_view kCname = "lomund-probe";

}  // namespace

std::vector<std::uint8_t> BuildSenderReport(std::uint32_t ssrc, std::uint64_t ntp,
                                            std::uint32_t rtp_timestamp, std::uint32_t packets,
                                            std::uint32_t octets) {
  return media::BuildSenderReport({ssrc, ntp, rtp_timestamp, packets, octets}, kCname);
}

void AppendBye(std::vector<std::uint8_t>& out, std::uint32_t ssrc) {
  out.push_back(0x81);
  out.push_back(203);
  out.push_back(0);
  out.push_back(1);
  AppendBigEndian32(out, ssrc);
}

}  // namespace lomund::daemon
