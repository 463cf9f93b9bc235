// RTCP from a peer, after SRTCP: the datagram classifier, the compound walker,
// the NACK responder and the PLI handler take any bytes. The walker stays
// inside the compound; the responder resends only stored packets, each at
// most once per compound; the PLI handler calls back at most once per
// compound.

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "lomund/rtc/pli_handler.h"
#include "lomund/rtc/rtcp_nack_responder.h"
#include "packet_kind.h"
#include "lomund/rtcp.h"

namespace {

using lomund::rtc::RtcpNackResponder;

constexpr std::uint32_t kVideo = 0x4C4D4456;
constexpr std::uint32_t kAudio = 0x4C4D4441;

// Sequence numbers 65000 … 65535 and 0 … 99 of the video SSRC, every
// seventh under the audio SSRC, so NACKs meet stored, wrapped, foreign and
// missing packets.
RtcpNackResponder& Responder() {
  static RtcpNackResponder* responder = [] {
    auto* made = new RtcpNackResponder(512);
    for (std::uint32_t n = 65000; n < 65536 + 100; ++n) {
      const auto sequence = static_cast<std::uint16_t>(n);
      const std::uint32_t ssrc = n % 7 == 0 ? kAudio : kVideo;
      std::vector<std::uint8_t> packet{0x80, 96, static_cast<std::uint8_t>(sequence >> 8),
                                       static_cast<std::uint8_t>(sequence), 0, 0, 0, 0,
                                       static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                       static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
      packet.resize(200, 0xAB);
      made->Store(packet);
    }
    return made;
  }();
  return *responder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> compound(data, size);
  lomund::rtc::ClassifyPacket(compound);

  std::size_t walked = 0;
  lomund::ForEachRtcpPacket(compound, [&](const lomund::RtcpPacket& packet) {
    LOMUND_FUZZ_CHECK(packet.body.data() >= data && packet.body.data() + packet.body.size() <= data + size);
    walked += packet.body.size() + 4;
  });
  LOMUND_FUZZ_CHECK(walked <= size);

  // Each input the longest resend interval after the one before. Once the
  // store's budget is spent, NACKs are declined: that path is fuzzed from
  // then on.
  RtcpNackResponder& responder = Responder();
  static auto now = RtcpNackResponder::Clock::now();
  now += RtcpNackResponder::kMaxResendInterval;
  std::set<const std::uint8_t*> resent;
  responder.HandleRtcp(compound, [&](std::span<const std::uint8_t> packet) {
    const std::uint16_t sequence = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
    const RtcpNackResponder::Slot* slot = responder.Lookup(sequence);
    LOMUND_FUZZ_CHECK(slot != nullptr && slot->bytes.data() == packet.data() && slot->length == packet.size());
    LOMUND_FUZZ_CHECK(resent.insert(packet.data()).second);
  }, now);

  int calls = 0;
  lomund::rtc::PliHandler handler([&] { ++calls; });
  handler.HandleRtcp(compound);
  handler.HandleRtcp(compound);
  LOMUND_FUZZ_CHECK(calls <= 2);
  return 0;
}
