#pragma once
// Which SSRCs a peer may send under. RTP comes only from the SSRCs its
// description announced; RTCP also from a few others (browsers send receiver
// reports from SSRCs they never announce, such as 1). The check comes before
// any decryption, so a peer naming ever new SSRCs costs neither the time of
// an authentication nor SRTP state of its own.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lomund::rtc {

class InboundSsrcs {
 public:
  // RTCP senders taken beyond the announced SSRCs, first come first kept.
  static constexpr std::size_t kMaxRtcpSenders = 8;

  explicit InboundSsrcs(std::vector<std::uint32_t> announced);

  bool AcceptsRtp(std::uint32_t ssrc) const;
  // Announced, a sender already kept, or room left to keep one more.
  bool AcceptsRtcp(std::uint32_t ssrc) const;
  // A packet from `ssrc` passed authentication: keep the sender.
  void NoteRtcpSender(std::uint32_t ssrc);

 private:
  std::vector<std::uint32_t> announced_;  // sorted
  std::vector<std::uint32_t> rtcp_senders_;
};

}  // namespace lomund::rtc
