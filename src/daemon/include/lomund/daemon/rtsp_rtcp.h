#pragma once
// The RTCP packets the server sends on each track: sender report with the
// source description, and the goodbye of a stream that ended.

#include <cstdint>
#include <vector>

#include "lomund/media/rtcp_sender_report.h"

namespace lomund::daemon {

using media::ToNtpTime;

// A sender report with no report blocks followed by a source description
// with the CNAME "lomund-probe": 52 bytes.
std::vector<std::uint8_t> BuildSenderReport(std::uint32_t ssrc, std::uint64_t ntp,
                                            std::uint32_t rtp_timestamp, std::uint32_t packets,
                                            std::uint32_t octets);

// Appends a goodbye for one source: 8 bytes.
void AppendBye(std::vector<std::uint8_t>& out, std::uint32_t ssrc);

}  // namespace lomund::daemon
