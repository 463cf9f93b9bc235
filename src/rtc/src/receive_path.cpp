/*
 * Sorts one incoming datagram by kind. DTLS passes through untouched; RTP or RTCP is copied into
 * the caller's buffer and unprotected there by SRTP, and only bytes that pass authentication are
 * returned.
 */
#include "receive_path.h"

#include <cstring>

namespace lomund::rtc {

Received Demultiplex(std::span<const std::uint8_t> datagram, SrtpSession* srtp, std::span<std::uint8_t> buffer) {
  if (datagram.size() > buffer.size()) return {};
  const PacketKind kind = ClassifyPacket(datagram);
  if (kind == PacketKind::Dtls) return {kind, datagram};
  if (kind == PacketKind::Other || srtp == nullptr) return {};
  // The copy is needed because unprotecting works in place and may change `length`; the size check
  // above keeps the copy inside `buffer`.
  std::memcpy(buffer.data(), datagram.data(), datagram.size());
  std::size_t length = datagram.size();
  const bool authentic = kind == PacketKind::Rtcp ? srtp->UnprotectRtcp(buffer.data(), length)
                                                  : srtp->UnprotectRtp(buffer.data(), length);
  if (!authentic) return {};
  return {kind, buffer.first(length)};
}

}  // namespace lomund::rtc
