#include "lomund/rtc/pli_handler.h"

#include "lomund/big_endian.h"
#include "lomund/rtcp.h"

namespace lomund::rtc {
namespace {

// An older keyframe request that some senders still use.
constexpr std::uint8_t kRtcpLegacyFir = 196;
constexpr std::size_t kFirEntrySize = 8;  // media SSRC, sequence number, 3 reserved bytes
// A peer naming ever new SSRC pairs cannot grow the FIR memory past this.
constexpr std::size_t kMaxFirPairs = 64;

}  // namespace

PliHandler::PliHandler(std::function<void()> onPli) : on_pli_(std::move(onPli)) {}

void PliHandler::HandleRtcp(std::span<const std::uint8_t> compound) {
  bool wanted = false;
  ForEachRtcpPacket(compound, [&](const RtcpPacket& packet) {
    if (packet.type == kRtcpLegacyFir) {
      wanted = true;
      return;
    }
    // Feedback: sender SSRC and media SSRC, then for a FIR one entry per
    // requested stream (the media SSRC is unused there).
    if (packet.type != kRtcpPayloadFeedback || packet.body.size() < 8) return;
    if (packet.count == kRtcpFeedbackPli) {
      wanted = true;
      return;
    }
    if (packet.count != kRtcpFeedbackFir) return;
    const std::uint32_t sender = ReadBigEndian32(packet.body.first(4));
    for (std::span<const std::uint8_t> entry = packet.body.subspan(8); entry.size() >= kFirEntrySize;
         entry = entry.subspan(kFirEntrySize)) {
      if (IsNewFir(sender, ReadBigEndian32(entry.first(4)), entry[4])) wanted = true;
    }
  });
  if (wanted && on_pli_) on_pli_();
}

bool PliHandler::IsNewFir(std::uint32_t sender, std::uint32_t media, std::uint8_t sequence) {
  const auto key = std::make_pair(sender, media);
  const auto known = fir_sequences_.find(key);
  if (known != fir_sequences_.end()) {
    if (known->second == sequence) return false;
    known->second = sequence;
    return true;
  }
  if (fir_sequences_.size() >= kMaxFirPairs) fir_sequences_.clear();
  fir_sequences_.emplace(key, sequence);
  return true;
}

}  // namespace lomund::rtc
