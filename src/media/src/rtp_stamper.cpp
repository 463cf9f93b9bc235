/*
 * Writes RTP packets for cut payloads: a fixed header with the configured payload type and SSRC
 * and the running sequence number, then the payload bytes.
 */
#include "lomund/media/rtp_stamper.h"

#include "rtp_header.h"

namespace lomund::media {

RtpStamper::RtpStamper(RtpPacketizerConfig config) : config_(config) {
  sequence_ = ResolveRandomFields(config_.ssrc, config_.initial_sequence);
}

void RtpStamper::AppendPacket(const RtpPayloads& payloads, std::size_t index, std::uint32_t timestamp, Bytes& out) {
  AppendHeader(payloads, index, timestamp, out);
  const ByteSpan payload = payloads[index];
  out.insert(out.end(), payload.begin(), payload.end());
}

void RtpStamper::AppendHeader(const RtpPayloads& payloads, std::size_t index, std::uint32_t timestamp, Bytes& out) {
  const RtpStreamState stream{config_.payload_type, config_.ssrc, sequence_};
  // The marker goes on the last payload of the set only.
  WriteRtpHeader(stream, out, timestamp, index + 1 == payloads.size());
}

}  // namespace lomund::media
