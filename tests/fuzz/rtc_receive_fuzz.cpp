// Every datagram a peer sends on the ICE component: classified (RFC 7983),
// unprotected by SRTP or SRTCP, and what authenticates handed to the RTCP
// handlers. The first byte chooses whether the rest arrives as it is (a
// stranger's bytes, which must fail authentication) or protected by the peer's
// key first (so that the fuzzer reaches what comes after authentication).

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "lomund/rtc/pli_handler.h"
#include "lomund/rtc/rtcp_nack_responder.h"
#include "receive_path.h"

namespace {

using lomund::rtc::SrtpMasterKey;

SrtpMasterKey Key(std::uint8_t seed) {
  SrtpMasterKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

struct Sessions {
  lomund::rtc::SrtpSession peer{Key(1), Key(2), {}};
  lomund::rtc::SrtpSession ours{Key(2), Key(1), {0x4C4D4456, 0x4C4D4441}};
  lomund::rtc::RtcpNackResponder ring{512};
  lomund::rtc::PliHandler pli{[] {}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lomund::rtc;
  static Sessions sessions;
  if (size == 0) return 0;
  const bool protect_first = data[0] & 1;
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  std::array<std::uint8_t, 1500> buffer;

  if (protect_first) {
    const PacketKind kind = ClassifyPacket(datagram);
    if (kind == PacketKind::Rtp || kind == PacketKind::Rtcp) {
      const std::size_t original = datagram.size();
      datagram.resize(original + kSrtpTrailerRoom);
      std::size_t length = original;
      const bool protected_ = kind == PacketKind::Rtcp ? sessions.peer.ProtectRtcp(datagram.data(), length)
                                                       : sessions.peer.ProtectRtp(datagram.data(), length);
      datagram.resize(protected_ ? length : original);
    }
  }

  const Received received = Demultiplex(datagram, &sessions.ours, buffer);
  switch (received.kind) {
    case PacketKind::Dtls:
      LOMUND_FUZZ_CHECK(received.bytes.data() == datagram.data() && received.bytes.size() == datagram.size() &&
                        datagram.size() <= buffer.size());
      break;
    case PacketKind::Rtp:
      LOMUND_FUZZ_CHECK(received.bytes.data() == buffer.data() && received.bytes.size() <= datagram.size());
      break;
    case PacketKind::Rtcp:
      LOMUND_FUZZ_CHECK(received.bytes.data() == buffer.data() && received.bytes.size() <= datagram.size());
      sessions.ring.HandleRtcp(received.bytes, [](std::span<const std::uint8_t> stored) {
        LOMUND_FUZZ_CHECK(stored.size() <= RtcpNackResponder::kSlotBytes);
      });
      sessions.pli.HandleRtcp(received.bytes);
      break;
    case PacketKind::Other:
      LOMUND_FUZZ_CHECK(received.bytes.empty());
      break;
  }
  // What a stranger sends unprotected never authenticates.
  LOMUND_FUZZ_CHECK(protect_first || (received.kind != PacketKind::Rtp && received.kind != PacketKind::Rtcp));
  return 0;
}
