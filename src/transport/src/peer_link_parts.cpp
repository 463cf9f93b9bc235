/*
 * Pure helpers for the peer link. They map library states and candidate types to names, count
 * candidates in SDP text, build the AAC fmtp for an offer and read the peer's audio rate and
 * channel count from a description.
 */
#include "peer_link_parts.h"

#include <stdexcept>


#include "lomund/media/aac_rtp_format.h"
#include "lomund/media/audio_specific_config.h"

namespace lomund::transport {
namespace {

// Reads only leading digits and throws the same exception types as std::stoul. Example: "2" and
// "2/x" both give 2, "x2" throws invalid_argument, and "4294967296" throws out_of_range on its
// last digit.
std::uint32_t ReadChannelCount(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    // Checked after each digit, so the 64-bit value can never wrap before the limit is caught.
    if (value > 0xFFFFFFFFull) throw std::out_of_range("stoul argument out of range");
  }
  if (digits == 0) throw std::invalid_argument("invalid stoul argument");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

PeerState ToPeerState(rtc::PeerConnection::State state) {
  using State = rtc::PeerConnection::State;
  switch (state) {
    case State::New:
    case State::Connecting:
      return PeerState::connecting;
    case State::Connected:
      return PeerState::connected;
    case State::Disconnected:
    case State::Failed:
      // A Disconnected connection is reported as failed, like a Failed one.
      return PeerState::failed;
    case State::Closed:
      return PeerState::closed;
  }
  // Reached only for a value outside the enum.
  return PeerState::failed;
}

std::string_view CandidateTypeName(rtc::Candidate::Type type) {
  using Type = rtc::Candidate::Type;
  switch (type) {
    case Type::Host: return "host";
    case Type::ServerReflexive: return "server-reflexive";
    case Type::PeerReflexive: return "peer-reflexive";
    case Type::Relayed: return "relay";
    case Type::Unknown: break;
  }
  return "unknown";
}

std::size_t CountCandidates(std::string_view sdp) {
  constexpr std::string_view kMarker = "a=candidate:";
  std::size_t count = 0;
  // The search resumes after each marker. Example: an SDP with three "a=candidate:" lines gives 3,
  // and an SDP with none gives 0.
  for (std::size_t at = sdp.find(kMarker); at != std::string_view::npos; at = sdp.find(kMarker, at + kMarker.size())) {
    ++count;
  }
  return count;
}

std::string AacFmtp(const TrackSetup& setup) {
  // A config supplied in the setup is used as it is. Otherwise an AAC-LC config is built from the
  // sample rate and channel count.
  const media::Bytes config = setup.audioSpecificConfig.empty()
                                  ? media::MakeAacLcAudioSpecificConfig(setup.sampleRate, setup.channels)
                                  : setup.audioSpecificConfig;
  return media::AacFmtpParameters(config);
}

void ReadRemoteAudio(const rtc::Description& description, RemoteAudio& audio) {
  for (int i = 0; i < description.mediaCount(); ++i) {
    const rtc::Description::Media& media = description.media(i);
    if (media.type() != "audio") continue;
    for (const int payload_type : media.payloadTypes()) {
      const rtc::Description::RtpMap* map = media.rtpMap(payload_type);
      // Payload types without an rtpmap are skipped, and the search moves on to the next section.
      if (map == nullptr) continue;
      audio.rate = map->clockRate;
      // Empty encoding parameters mean one channel. Example: "2" gives 2 and "" gives 1. An error
      // from ReadChannelCount leaves audio.rate already overwritten.
      audio.channels = map->encParams.empty() ? 1 : ReadChannelCount(map->encParams);
      return;
    }
  }
}

}  // namespace lomund::transport
