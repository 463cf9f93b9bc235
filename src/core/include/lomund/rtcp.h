#pragma once
// RTCP on the wire (RFC 3550, RFC 4585): the packet types a share uses, the
// walk through a compound packet, and the packets this program writes. The
// WebRTC stack, the media code and the RTSP server all read and write these.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace lomund {

inline constexpr std::uint8_t kRtcpSenderReport = 200;
inline constexpr std::uint8_t kRtcpReceiverReport = 201;
inline constexpr std::uint8_t kRtcpSourceDescription = 202;
inline constexpr std::uint8_t kRtcpBye = 203;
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

// Calls `visit` for each packet of the compound in order. Stops at the first
// packet that does not fit: version not 2, a header cut short, a length
// beyond what is left, or padding larger than the packet.
void ForEachRtcpPacket(std::span<const std::uint8_t> compound,
                       const std::function<void(const RtcpPacket&)>& visit);

// The middle 32 bits of a sender report's NTP time, which receivers' report
// blocks echo as LSR; the body holds the sender's SSRC, then the NTP time.
std::uint32_t SenderReportMiddle(std::span<const std::uint8_t> body);

// One generic NACK naming `sequences` (ascending, modulo 65536): each FCI
// holds a packet ID and a bitmask of the 16 after it, so nearby losses share
// one.
std::vector<std::uint8_t> MakeNackPacket(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                         std::span<const std::uint16_t> sequences);

// A picture-loss indication, 12 bytes: V=2, FMT=1, PT=206, length 2, then
// both SSRCs.
std::array<std::uint8_t, 12> MakePliPacket(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);

// Appends a goodbye for one source: 8 bytes.
void AppendBye(std::vector<std::uint8_t>& out, std::uint32_t ssrc);

}  // namespace lomund
