// A peer with valid keys sending under many SSRCs: RTP and NACKs, each
// protected by the peer's key and taken through the receive path, the NACKs
// then answered from a full store of sent packets.
//
// Input: records of a control byte, an SSRC (4 bytes, big endian), a length
// byte and that many bytes, cut short at the end. Bit 0 of the control byte
// chooses RTCP (a NACK from the SSRC as sender, its FCIs the record's bytes)
// or RTP (the record's bytes as payload); the other bits are a repeat count,
// each repeat under the next SSRC, so that a short input floods.
//
// Checked: RTP gets through only under an announced SSRC; at most a few
// SSRCs that were not announced ever get RTCP through; what the NACKs of all
// inputs have resent stays within the store's budget.

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "inbound_ssrcs.h"
#include "lomund/rtc/rtcp_nack_responder.h"
#include "receive_path.h"

namespace {

using lomund::rtc::RtcpNackResponder;
using lomund::rtc::SrtpMasterKey;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kVideo = 0x4C4D4456;
constexpr std::uint32_t kAudio = 0x4C4D4441;
constexpr std::size_t kStoredPacket = 1200;
// The peer's own SRTP looks its SSRCs up one by one: a bound keeps an input quick.
constexpr int kMostPackets = 2048;

SrtpMasterKey Key(std::uint8_t seed) {
  SrtpMasterKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

void Put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// 512 video packets, as a track has sent them, for every input: nothing is
// stored after them, so all the inputs together resend no more than the budget.
RtcpNackResponder& FullStore() {
  static RtcpNackResponder* store = [] {
    auto* made = new RtcpNackResponder(512);
    for (std::uint16_t sequence = 0; sequence < 512; ++sequence) {
      Bytes packet = {0x80, 96, static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence), 0, 0, 0, 0};
      Put32(packet, kVideo);
      packet.resize(kStoredPacket, 0x5A);
      made->Store(packet);
    }
    return made;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lomund::rtc;
  // Fresh sessions for each input: what one input taught ours does not carry over.
  SrtpSession peer(Key(1), Key(2), {});
  SrtpSession ours(Key(2), Key(1), {kVideo, kAudio});
  RtcpNackResponder& store = FullStore();
  static std::size_t resent = 0;
  static auto now = RtcpNackResponder::Clock::time_point{} + std::chrono::hours(1);
  std::array<std::uint8_t, 1500> buffer;
  std::set<std::uint32_t> rtcp_senders;
  std::uint16_t sequence = 0;
  int packets = 0;

  for (std::size_t at = 0; size - at >= 6 && packets < kMostPackets;) {
    const std::uint8_t control = data[at];
    std::uint32_t ssrc = static_cast<std::uint32_t>(data[at + 1]) << 24 | static_cast<std::uint32_t>(data[at + 2]) << 16 |
                         static_cast<std::uint32_t>(data[at + 3]) << 8 | data[at + 4];
    const std::size_t length = std::min<std::size_t>(data[at + 5], size - at - 6);
    const std::uint8_t* body = data + at + 6;
    at += 6 + length;
    const bool rtcp = control & 1;
    for (int repeat = 0; repeat <= control >> 1 && packets < kMostPackets; ++repeat, ++ssrc, ++packets) {
      Bytes packet;
      if (rtcp) {
        const std::size_t fci = length / 4 * 4;
        packet = {0x81, 205, 0, static_cast<std::uint8_t>(2 + fci / 4)};
        Put32(packet, ssrc);
        Put32(packet, kVideo);
        packet.insert(packet.end(), body, body + fci);
      } else {
        packet = {0x80, 96, static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence), 0, 0, 0, 0};
        Put32(packet, ssrc);
        packet.insert(packet.end(), body, body + length);
        ++sequence;
      }
      const std::size_t original = packet.size();
      packet.resize(original + kSrtpTrailerRoom);
      std::size_t protected_length = original;
      LOMUND_FUZZ_CHECK(rtcp ? peer.ProtectRtcp(packet.data(), protected_length)
                             : peer.ProtectRtp(packet.data(), protected_length));
      packet.resize(protected_length);

      const Received received = Demultiplex(packet, &ours, buffer);
      if (received.kind == PacketKind::Rtp) LOMUND_FUZZ_CHECK(ssrc == kVideo || ssrc == kAudio);
      if (received.kind == PacketKind::Rtcp) {
        if (ssrc != kVideo && ssrc != kAudio) rtcp_senders.insert(ssrc);
        now += std::chrono::milliseconds(5);
        store.HandleRtcp(received.bytes, [&](std::span<const std::uint8_t> stored) { resent += stored.size(); }, now);
      }
    }
  }
  LOMUND_FUZZ_CHECK(rtcp_senders.size() <= InboundSsrcs::kMaxRtcpSenders);
  LOMUND_FUZZ_CHECK(resent <= RtcpNackResponder::kBudgetCap);
  return 0;
}
