#pragma once
// The sender report the server sends on each track, with the source
// description of its CNAME; the goodbye of a stream that ended is AppendBye.

#include <cstdint>
#include <vector>

#include "lomund/rtcp.h"
#include "lomund/rtcp_sender_report.h"

namespace lomund::daemon {

// A sender report with no report blocks followed by a source description
// with the CNAME "lomund-probe": 52 bytes.
std::vector<std::uint8_t> BuildSenderReport(std::uint32_t ssrc, std::uint64_t ntp,
                                            std::uint32_t rtp_timestamp, std::uint32_t packets,
                                            std::uint32_t octets);

}  // namespace lomund::daemon
