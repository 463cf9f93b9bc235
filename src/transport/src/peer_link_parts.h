// The pure pieces of the peer link: what it reads from descriptions and
// writes into them and into its log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lomund/rtc/candidate.h"
#include "lomund/rtc/description.h"
#include "lomund/rtc/peer_connection.h"
#include "lomund/transport/peer_link.h"

namespace lomund::transport {

PeerState ToPeerState(rtc::PeerConnection::State state);

// "host", "server-reflexive", "peer-reflexive", "relay", else "unknown".
std::string_view CandidateTypeName(rtc::Candidate::Type type);

// Occurrences of "a=candidate:" in the SDP text.
std::size_t CountCandidates(std::string_view sdp);

// The AAC format parameters of the offer's audio section.
std::string AacFmtp(const TrackSetup& setup);

struct RemoteAudio {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

// The first rtpmap of the first audio section that has one: its clock rate and
// channel count (leading digits; 1 when absent). Throws
// std::invalid_argument("invalid stoul argument") when the count starts with
// no digit and std::out_of_range("stoul argument out of range") above
// 0xFFFFFFFF. Without such a section `audio` is left as it is.
void ReadRemoteAudio(const rtc::Description& description, RemoteAudio& audio);

}  // namespace lomund::transport
