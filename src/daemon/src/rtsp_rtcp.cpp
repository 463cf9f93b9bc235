/*
 * Fills the library's sender-report builder with this server's values and its fixed CNAME, so
 * every track's report carries the same source description.
 */
#include "rtsp_rtcp.h"

#include <string_view>

namespace lomund::daemon {
namespace {

constexpr std::string_view kCname = "lomund-probe";

}  // namespace

std::vector<std::uint8_t> BuildSenderReport(std::uint32_t ssrc, std::uint64_t ntp,
                                            std::uint32_t rtp_timestamp, std::uint32_t packets,
                                            std::uint32_t octets) {
  return lomund::BuildSenderReport({ssrc, ntp, rtp_timestamp, packets, octets}, kCname);
}

}  // namespace lomund::daemon
