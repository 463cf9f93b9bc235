// The packets of an RTCP compound, each length checked against what is left.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace lomund::rtc {

inline constexpr std::uint8_t kRtcpSenderReport = 200;
inline constexpr std::uint8_t kRtcpReceiverReport = 201;
inline constexpr std::uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr std::uint8_t kRtcpPayloadFeedback = 206;    // PSFB
inline constexpr std::uint8_t kRtcpFeedbackNack = 1;         // RTPFB FMT
inline constexpr std::uint8_t kRtcpFeedbackPli = 1;          // PSFB FMT
inline constexpr std::uint8_t kRtcpFeedbackFir = 4;          // PSFB FMT

struct RtcpPacket {
  std::uint8_t count = 0;  // reception report count or feedback message type
  std::uint8_t type = 0;
  // The words after the 4-byte header, padding removed.
  std::span<const std::uint8_t> body;
};

// The middle 32 bits of a sender report's NTP time, which receivers' report
// blocks echo as LSR; the body holds the sender's SSRC, then the NTP time.
std::uint32_t SenderReportMiddle(std::span<const std::uint8_t> body);

// Calls `visit` for each packet of the compound in order. Stops at the first
// packet that does not fit: version not 2, a header cut short, a length
// beyond what is left, or padding larger than the packet.
void ForEachRtcpPacket(std::span<const std::uint8_t> compound,
                       const std::function<void(const RtcpPacket&)>& visit);

}  // namespace lomund::rtc
