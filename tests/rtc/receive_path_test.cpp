// What the receive path makes of a peer's datagrams, as a table.
#include "receive_path.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace lomund::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

SrtpMasterKey Key(std::uint8_t seed) {
  SrtpMasterKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

Bytes Protected(SrtpSession& sender, Bytes packet, bool rtcp) {
  const std::size_t length_before = packet.size();
  packet.resize(length_before + kSrtpTrailerRoom);
  std::size_t length = length_before;
  EXPECT_TRUE(rtcp ? sender.ProtectRtcp(packet.data(), length) : sender.ProtectRtp(packet.data(), length));
  packet.resize(length);
  return packet;
}

TEST(ReceivePath, ClassifiesUnprotectsAndDrops) {
  SrtpSession peer(Key(1), Key(2));
  SrtpSession ours(Key(2), Key(1));
  std::array<std::uint8_t, 1500> buffer{};

  const Bytes rtp = {0x80, 96, 0, 7, 0, 0, 0, 0, 0x4C, 0x4D, 0x44, 0x56, 1, 2, 3};
  const Bytes pli = {0x81, 206, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x4C, 0x4D, 0x44, 0x56};
  const Bytes protected_rtp = Protected(peer, rtp, false);
  const Bytes protected_pli = Protected(peer, pli, true);
  Bytes tampered = Protected(peer, Bytes{0x80, 96, 0, 8, 0, 0, 0, 0, 0x4C, 0x4D, 0x44, 0x56, 9}, false);
  tampered.back() ^= 1;
  const Bytes dtls = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes early = Protected(peer, Bytes{0x80, 96, 0, 9, 0, 0, 0, 0, 0x4C, 0x4D, 0x44, 0x56, 4}, false);

  const struct {
    const char* name;
    Bytes datagram;
    bool with_srtp;
    PacketKind kind;
    Bytes bytes;
  } rows[] = {
      {"DTLS as it came", dtls, false, PacketKind::Dtls, dtls},
      {"RTP", protected_rtp, true, PacketKind::Rtp, rtp},
      {"RTCP", protected_pli, true, PacketKind::Rtcp, pli},
      {"the same RTP again", protected_rtp, true, PacketKind::Other, {}},
      {"the same RTCP again", protected_pli, true, PacketKind::Other, {}},
      {"a flipped tag bit", tampered, true, PacketKind::Other, {}},
      {"unprotected RTP", rtp, true, PacketKind::Other, {}},
      {"media before the handshake", early, false, PacketKind::Other, {}},
      {"STUN-like", {0, 1, 0, 0}, true, PacketKind::Other, {}},
      {"empty", {}, true, PacketKind::Other, {}},
      {"oversized DTLS", Bytes(1501, 22), true, PacketKind::Other, {}},
      {"oversized RTP", Bytes(1501, 0x80), true, PacketKind::Other, {}},
  };
  for (const auto& row : rows) {
    const Received received = Demultiplex(row.datagram, row.with_srtp ? &ours : nullptr, buffer);
    EXPECT_EQ(received.kind, row.kind) << row.name;
    EXPECT_EQ(Bytes(received.bytes.begin(), received.bytes.end()), row.bytes) << row.name;
  }
  EXPECT_EQ(ours.rejected(), 4u) << "two replays, a bad tag and an unprotected packet";
}

}  // namespace
}  // namespace lomund::rtc
