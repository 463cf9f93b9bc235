#pragma once
// RTCP sender reports (RFC 3550): what a sender says about one source, the
// wall-clock time of one RTP time and how much it has sent.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lomund {

// 100 ns units since 1970 as a 64-bit NTP time: seconds since 1900 in the
// upper, the fraction in the lower 32 bits.
std::uint64_t ToNtpTime(std::int64_t unix_100ns);
// The reverse: an NTP time as 100 ns units since 1970 (before 1970 negative).
std::int64_t FromNtpTime(std::uint64_t ntp);

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp_timestamp = 0;  // the RTP time of the instant `ntp`
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;  // payload octets, RTP headers not counted

  bool operator==(const SenderReport&) const = default;
};

// A sender report with no report blocks followed by a source description
// with the one CNAME item `cname` (at most 255 bytes).
std::vector<std::uint8_t> BuildSenderReport(const SenderReport& report, std::string_view cname);

// Every sender report in a compound packet, in order, as ForEachRtcpPacket
// walks it: what came before a packet that does not fit counts.
std::vector<SenderReport> ReadSenderReports(std::span<const std::uint8_t> compound);

}  // namespace lomund
