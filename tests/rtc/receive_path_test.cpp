// What the receive path makes of a peer's datagrams, as a table.
#include "receive_path.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace lomund::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + i, wrapping at 256, so Key(1) and Key(2) differ in every byte.
SrtpMasterKey Key(std::uint8_t seed) {
  SrtpMasterKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// The buffer grows by kSrtpTrailerRoom so that protection can append its trailer in place. length
// goes in as the clear size and comes back as the protected size, and the vector is cut to it.
Bytes Protected(SrtpSession& sender, Bytes packet, bool rtcp) {
  const std::size_t length_before = packet.size();
  packet.resize(length_before + kSrtpTrailerRoom);
  std::size_t length = length_before;
  EXPECT_TRUE(rtcp ? sender.ProtectRtcp(packet.data(), length) : sender.ProtectRtp(packet.data(), length));
  packet.resize(length);
  return packet;
}

TEST(ReceivePath, ClassifiesUnprotectsAndDrops) {
  // The two sessions take the same keys in opposite order, so what peer protects ours can
  // unprotect. Only ours announces an SSRC, 0x4C4D4456.
  SrtpSession peer(Key(1), Key(2), {});
  SrtpSession ours(Key(2), Key(1), {0x4C4D4456});
  std::array<std::uint8_t, 1500> buffer{};

  const Bytes rtp = {0x80, 96, 0, 7, 0, 0, 0, 0, 0x4C, 0x4D, 0x44, 0x56, 1, 2, 3};
  const Bytes pli = {0x81, 206, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x4C, 0x4D, 0x44, 0x56};
  const Bytes protected_rtp = Protected(peer, rtp, false);
  const Bytes protected_pli = Protected(peer, pli, true);
  // Flipping the last byte damages the authentication tag, so this packet must fail
  // authentication.
  Bytes tampered = Protected(peer, Bytes{0x80, 96, 0, 8, 0, 0, 0, 0, 0x4C, 0x4D, 0x44, 0x56, 9}, false);
  tampered.back() ^= 1;
  // A first byte of 22 falls in the DTLS range 20 to 63.
  const Bytes dtls = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Its row passes no session, so even correctly protected media is dropped.
  const Bytes early = Protected(peer, Bytes{0x80, 96, 0, 9, 0, 0, 0, 0, 0x4C, 0x4D, 0x44, 0x56, 4}, false);
  // Differs from the announced SSRC only in its last byte.
  const Bytes unannounced = Protected(peer, Bytes{0x80, 96, 0, 7, 0, 0, 0, 0, 0x4C, 0x4D, 0x44, 0x57, 1}, false);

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
      {"RTP of an SSRC the peer never announced", unannounced, true, PacketKind::Other, {}},
      {"STUN-like", {0, 1, 0, 0}, true, PacketKind::Other, {}},
      {"empty", {}, true, PacketKind::Other, {}},
      {"oversized DTLS", Bytes(1501, 22), true, PacketKind::Other, {}},
      {"oversized RTP", Bytes(1501, 0x80), true, PacketKind::Other, {}},
  };
  for (const auto& row : rows) {
    // Rows run in order against one shared session. The replay rows reject only because the
    // earlier rows already accepted the same packets. A null session still lets DTLS through
    // unchanged.
    const Received received = Demultiplex(row.datagram, row.with_srtp ? &ours : nullptr, buffer);
    EXPECT_EQ(received.kind, row.kind) << row.name;
    EXPECT_EQ(Bytes(received.bytes.begin(), received.bytes.end()), row.bytes) << row.name;
  }
  // The empty, STUN-like and oversized datagrams (1501 bytes, one more than the buffer) are
  // dropped before SRTP, so neither counter includes them.
  EXPECT_EQ(ours.rejected(), 4u) << "two replays, a bad tag and an unprotected packet";
  EXPECT_EQ(ours.unannounced(), 1u) << "dropped before any authentication";
}

// PT 201 with a length of 1 word: a receiver report of 8 bytes with no report blocks, only its
// sender SSRC.
Bytes ReceiverReport(std::uint32_t sender) {
  return {0x80, 201, 0, 1, static_cast<std::uint8_t>(sender >> 24), static_cast<std::uint8_t>(sender >> 16),
          static_cast<std::uint8_t>(sender >> 8), static_cast<std::uint8_t>(sender)};
}

// A peer with valid keys names a new sender SSRC in every RTCP packet: only a
// few such senders are ever taken, the rest is dropped unread, and the
// announced SSRC and the senders taken first keep working.
TEST(ReceivePath, AFloodOfNewSsrcsTakesNoStateBeyondAFewRtcpSenders) {
  constexpr std::uint32_t kAnnounced = 0x4C4D4456;
  SrtpSession peer(Key(1), Key(2), {});
  SrtpSession ours(Key(2), Key(1), {kAnnounced});
  std::array<std::uint8_t, 1500> buffer{};
  // Each call protects a new packet with the peer's session and returns only the kind the receive
  // path gives it.
  const auto received = [&](const Bytes& packet, bool rtcp) {
    return Demultiplex(Protected(peer, packet, rtcp), &ours, buffer).kind;
  };

  // A browser's receiver reports come from SSRC 1, never announced.
  ASSERT_EQ(received(ReceiverReport(1), true), PacketKind::Rtcp);
  constexpr std::uint32_t kFlood = 2000;
  std::uint32_t taken = 0;
  // Every new SSRC sends one RTCP report and one RTP packet. The RTP is never accepted, and the
  // RTCP only while places are free.
  for (std::uint32_t ssrc = 1000; ssrc < 1000 + kFlood; ++ssrc) {
    if (received(ReceiverReport(ssrc), true) == PacketKind::Rtcp) ++taken;
    if (received({0x80, 96, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(ssrc >> 24),
                  static_cast<std::uint8_t>(ssrc >> 16), static_cast<std::uint8_t>(ssrc >> 8),
                  static_cast<std::uint8_t>(ssrc), 1},
                 false) != PacketKind::Other) {
      ++taken;
    }
  }
  // With SSRC 1 already holding a place, the flood fills kMaxRtcpSenders − 1 more.
  EXPECT_EQ(taken, InboundSsrcs::kMaxRtcpSenders - 1) << "SSRC 1 holds one of the places";
  // Every packet not accepted counts as unannounced: 4000 sent minus those taken.
  EXPECT_EQ(ours.unannounced(), 2 * kFlood - taken);
  EXPECT_EQ(ours.rejected(), 0u) << "nothing dropped was ever authenticated";

  // Senders that got a place keep it, and the announced SSRC needs none.
  EXPECT_EQ(received(ReceiverReport(1), true), PacketKind::Rtcp);
  EXPECT_EQ(received(ReceiverReport(1000), true), PacketKind::Rtcp);
  EXPECT_EQ(received(ReceiverReport(kAnnounced), true), PacketKind::Rtcp);
  EXPECT_EQ(received({0x80, 96, 0, 2, 0, 0, 0, 0, 0x4C, 0x4D, 0x44, 0x56, 2}, false), PacketKind::Rtp);
}

// What the SSRC rule itself decides, each row after the ones before it.
TEST(InboundSsrcs, RtpOnlyFromAnnouncedRtcpAlsoFromTheFirstFewSenders) {
  // Announced SSRCs 7 and 3 may send RTP. Any other SSRC may only take one of the RTCP places.
  InboundSsrcs ssrcs({7, 3});
  EXPECT_TRUE(ssrcs.AcceptsRtp(3));
  EXPECT_TRUE(ssrcs.AcceptsRtp(7));
  EXPECT_FALSE(ssrcs.AcceptsRtp(1));
  // Fills every RTCP place with senders 100 onward.
  for (std::uint32_t sender = 100; sender < 100 + InboundSsrcs::kMaxRtcpSenders; ++sender) {
    EXPECT_TRUE(ssrcs.AcceptsRtcp(sender));
    ssrcs.NoteRtcpSender(sender);
    EXPECT_FALSE(ssrcs.AcceptsRtp(sender)) << "a sender of reports sends no media";
  }
  // 99 would need a new place, and none is left.
  EXPECT_FALSE(ssrcs.AcceptsRtcp(99)) << "full";
  // 100 already holds a place, so it is still accepted.
  EXPECT_TRUE(ssrcs.AcceptsRtcp(100));
  EXPECT_TRUE(ssrcs.AcceptsRtcp(3)) << "announced SSRCs need no place";
}

}  // namespace
}  // namespace lomund::rtc
