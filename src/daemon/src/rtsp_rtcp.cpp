#include "lomund/daemon/rtsp_rtcp.h"

#include <string_view>

namespace lomund::daemon {
namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kNtpSecondsTo1970 = 0x83AA7E80;
constexpr std::string_view kCname = "lomund-probe";

void AppendU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::uint64_t ToNtpTime(std::int64_t unix_100ns) {
  const auto t = static_cast<std::uint64_t>(unix_100ns);
  const std::uint64_t seconds = t / kTicksPerSecond + kNtpSecondsTo1970;
  const std::uint64_t fraction = ((t % kTicksPerSecond) << 32) / kTicksPerSecond;
  return seconds << 32 | fraction;
}

void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  AppendU16(out, static_cast<std::uint16_t>(value >> 16));
  AppendU16(out, static_cast<std::uint16_t>(value));
}

std::vector<std::uint8_t> BuildSenderReport(std::uint32_t ssrc, std::uint64_t ntp,
                                            std::uint32_t rtp_timestamp, std::uint32_t packets,
                                            std::uint32_t octets) {
  std::vector<std::uint8_t> packet;
  packet.reserve(52);
  packet.push_back(0x80);
  packet.push_back(200);
  AppendU16(packet, 6);
  AppendU32(packet, ssrc);
  AppendU32(packet, static_cast<std::uint32_t>(ntp >> 32));
  AppendU32(packet, static_cast<std::uint32_t>(ntp));
  AppendU32(packet, rtp_timestamp);
  AppendU32(packet, packets);
  AppendU32(packet, octets);

  const std::size_t sdes = packet.size();
  packet.push_back(0x81);
  packet.push_back(202);
  AppendU16(packet, 0);  // length, filled in below
  AppendU32(packet, ssrc);
  packet.push_back(1);  // CNAME
  packet.push_back(static_cast<std::uint8_t>(kCname.size()));
  packet.insert(packet.end(), kCname.begin(), kCname.end());
  packet.push_back(0);  // end of items
  while ((packet.size() - sdes - 4) % 4 != 0) {
    packet.push_back(0);
  }
  const auto words = static_cast<std::uint16_t>((packet.size() - sdes - 4) / 4);
  packet[sdes + 2] = static_cast<std::uint8_t>(words >> 8);
  packet[sdes + 3] = static_cast<std::uint8_t>(words);
  return packet;
}

void AppendBye(std::vector<std::uint8_t>& out, std::uint32_t ssrc) {
  out.push_back(0x81);
  out.push_back(203);
  AppendU16(out, 1);
  AppendU32(out, ssrc);
}

}  // namespace lomund::daemon
