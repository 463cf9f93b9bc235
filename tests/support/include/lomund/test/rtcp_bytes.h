#pragma once
// RTCP packets as a peer puts them on the wire, for tests that read them.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace lomund::test {

// One RTCP packet: version 2, the count, the type, the length its body gives,
// then the body.
inline std::vector<std::uint8_t> RtcpPacket(std::uint8_t count, std::uint8_t type,
                                            const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> packet(4 + body.size());
  packet[0] = static_cast<std::uint8_t>(0x80 | count);
  packet[1] = type;
  packet[2] = static_cast<std::uint8_t>(body.size() / 4 >> 8);
  packet[3] = static_cast<std::uint8_t>(body.size() / 4);
  std::copy(body.begin(), body.end(), packet.begin() + 4);
  return packet;
}

// Packets back to back, as one compound packet.
inline std::vector<std::uint8_t> RtcpCompound(std::initializer_list<std::vector<std::uint8_t>> packets) {
  std::vector<std::uint8_t> compound;
  for (const auto& packet : packets) compound.insert(compound.end(), packet.begin(), packet.end());
  return compound;
}

}  // namespace lomund::test
