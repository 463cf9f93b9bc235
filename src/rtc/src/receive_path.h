#pragma once
// The first steps of every datagram a peer sends on the ICE component: what it
// is (RFC 7983), and for RTP and RTCP the packet SRTP authenticated.

#include <cstdint>
#include <span>

#include "packet_kind.h"
#include "srtp_session.h"

namespace lomund::rtc {

struct Received {
  PacketKind kind = PacketKind::Other;
  // DTLS: the datagram itself. RTP and RTCP: the unprotected packet in the
  // caller's buffer. Other: empty, the datagram is dropped.
  std::span<const std::uint8_t> bytes;
};

// A datagram longer than `buffer` is dropped whatever it is; so is media
// without `srtp` (before the handshake) or failing authentication or replay
// checks.
Received Demultiplex(std::span<const std::uint8_t> datagram, SrtpSession* srtp, std::span<std::uint8_t> buffer);

}  // namespace lomund::rtc
