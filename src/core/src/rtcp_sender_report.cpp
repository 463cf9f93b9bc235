/*
 * Converts between Unix time in 100 ns ticks and 64-bit NTP timestamps, and builds and parses
 * sender reports. BuildSenderReport emits a compound made of one sender report with no report
 * blocks, followed by an SDES packet carrying the CNAME. ReadSenderReports uses ForEachRtcpPacket
 * to pull the sender info from every SR in a compound, skipping other packets and any SR that is
 * too short.
 */
#include "lomund/rtcp_sender_report.h"

#include "lomund/big_endian.h"
#include "lomund/rtcp.h"
#include "lomund/ticks.h"

namespace lomund {
namespace {

constexpr auto kUnsignedTicksPerSecond = static_cast<std::uint64_t>(kTicksPerSecond);
constexpr std::uint64_t kNtpSecondsTo1970 = 0x83AA7E80;
constexpr std::uint8_t kCnameItem = 1;
constexpr std::size_t kSenderReportBytes = 28;  // header, SSRC and sender info

}  // namespace

std::uint64_t ToNtpTime(std::int64_t unix_100ns) {
  const auto t = static_cast<std::uint64_t>(unix_100ns);
  const std::uint64_t seconds = t / kUnsignedTicksPerSecond + kNtpSecondsTo1970;
  // The leftover ticks, less than one second's worth, are scaled to a 32-bit fraction of a second.
  // Shifting before dividing keeps the precision, and the remainder still fits in 64 bits after
  // the shift.
  const std::uint64_t fraction = ((t % kUnsignedTicksPerSecond) << 32) / kUnsignedTicksPerSecond;
  return seconds << 32 | fraction;
}

std::int64_t FromNtpTime(std::uint64_t ntp) {
  const auto seconds = static_cast<std::int64_t>(ntp >> 32) - static_cast<std::int64_t>(kNtpSecondsTo1970);
  // Adding half of 2^32 before the shift rounds to the nearest tick instead of down. As a result,
  // FromNtpTime(ToNtpTime(t)) gives back t.
  const auto fraction = static_cast<std::int64_t>(((ntp & 0xFFFFFFFFu) * kUnsignedTicksPerSecond + (1ull << 31)) >> 32);
  return seconds * kTicksPerSecond + fraction;
}

std::vector<std::uint8_t> BuildSenderReport(const SenderReport& report, std::string_view cname) {
  std::vector<std::uint8_t> packet;
  packet.reserve(kSenderReportBytes + 12 + cname.size());
  packet.push_back(0x80);
  packet.push_back(kRtcpSenderReport);
  // Length 6 means 28 bytes: the header, the SSRC and the sender info. The leading 0x80 is version
  // 2 with a report count of 0.
  AppendBigEndian16(packet, 6);
  AppendBigEndian32(packet, report.ssrc);
  AppendBigEndian32(packet, static_cast<std::uint32_t>(report.ntp >> 32));
  AppendBigEndian32(packet, static_cast<std::uint32_t>(report.ntp));
  AppendBigEndian32(packet, report.rtp_timestamp);
  AppendBigEndian32(packet, report.packets);
  AppendBigEndian32(packet, report.octets);

  const std::size_t sdes = packet.size();
  // 0x81 is version 2 with a count of one chunk.
  packet.push_back(0x81);
  packet.push_back(kRtcpSourceDescription);
  AppendBigEndian16(packet, 0);  // length, filled in below
  AppendBigEndian32(packet, report.ssrc);
  packet.push_back(kCnameItem);
  packet.push_back(static_cast<std::uint8_t>(cname.size()));
  packet.insert(packet.end(), cname.begin(), cname.end());
  packet.push_back(0);  // end of items
  // Pads the chunk with zeros to a 32-bit boundary. A 5-byte CNAME gives 4+1+1+5+1 = 12 bytes
  // after the header, which is already aligned. A 4-byte CNAME gives 11 bytes and gets one more
  // zero.
  while ((packet.size() - sdes - 4) % 4 != 0) {
    packet.push_back(0);
  }
  // The header's 4 bytes are left out of the count, which is the same as counting every word minus
  // one.
  const auto words = static_cast<std::uint16_t>((packet.size() - sdes - 4) / 4);
  packet[sdes + 2] = static_cast<std::uint8_t>(words >> 8);
  packet[sdes + 3] = static_cast<std::uint8_t>(words);
  return packet;
}

std::vector<SenderReport> ReadSenderReports(std::span<const std::uint8_t> compound) {
  std::vector<SenderReport> reports;
  ForEachRtcpPacket(compound, [&](const RtcpPacket& packet) {
    // The body needs 24 bytes: the SSRC plus five words of sender info.
    if (packet.type != kRtcpSenderReport || packet.body.size() < kSenderReportBytes - 4) return;
    const auto word = [&](std::size_t offset) { return ReadBigEndian32(packet.body.subspan(offset, 4)); };
    // Fields are read in SR order: SSRC, the NTP high and low words joined, the RTP timestamp, the
    // packet count and the octet count.
    reports.push_back({word(0), std::uint64_t{word(4)} << 32 | word(8), word(12), word(16), word(20)});
  });
  return reports;
}

}  // namespace lomund
