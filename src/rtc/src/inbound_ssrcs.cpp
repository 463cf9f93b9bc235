/*
 * Keeps the announced SSRCs sorted for RTP checks and a small first-come list of extra RTCP
 * senders; AcceptsRtcp admits a packet before authentication, while NoteRtcpSender fills the list
 * only once a packet has passed it.
 */
#include "inbound_ssrcs.h"

#include <algorithm>

namespace lomund::rtc {

InboundSsrcs::InboundSsrcs(std::vector<std::uint32_t> announced) : announced_(std::move(announced)) {
  // Sorted once here so AcceptsRtp can binary-search.
  std::sort(announced_.begin(), announced_.end());
  rtcp_senders_.reserve(kMaxRtcpSenders);
}

bool InboundSsrcs::AcceptsRtp(std::uint32_t ssrc) const {
  return std::binary_search(announced_.begin(), announced_.end(), ssrc);
}

bool InboundSsrcs::AcceptsRtcp(std::uint32_t ssrc) const {
  return AcceptsRtp(ssrc) || rtcp_senders_.size() < kMaxRtcpSenders ||
         std::find(rtcp_senders_.begin(), rtcp_senders_.end(), ssrc) != rtcp_senders_.end();
}

void InboundSsrcs::NoteRtcpSender(std::uint32_t ssrc) {
  // Announced senders need no slot; a full list stays as it is.
  if (AcceptsRtp(ssrc) || rtcp_senders_.size() >= kMaxRtcpSenders) return;
  if (std::find(rtcp_senders_.begin(), rtcp_senders_.end(), ssrc) == rtcp_senders_.end()) rtcp_senders_.push_back(ssrc);
}

}  // namespace lomund::rtc
