#pragma once
// What a Track handle and its peer connection share.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lomund/rtc/description.h"
#include "lomund/rtc/pli_handler.h"
#include "lomund/rtc/rtcp_nack_responder.h"
#include "lomund/rtc/track.h"
#include "inbound_track.h"
#include "peer_transport.h"

namespace lomund::rtc {

struct TrackState {
  TrackState(std::string mid_, bool video_, bool sends_, Description::Direction direction_,
             std::shared_ptr<PeerTransport> transport_)
      : mid(std::move(mid_)), video(video_), sends(sends_), direction(direction_), transport(std::move(transport_)) {}

  const std::string mid;
  const bool video;
  const bool sends;  // our own send track; otherwise adopted from a peer's offer
  const Description::Direction direction;
  const std::shared_ptr<PeerTransport> transport;

  std::atomic<bool> open{false};
  std::atomic<bool> closed{false};
  // Receive tracks: the SSRC the offer announced for the section, the media
  // SSRC of our picture-loss indications.
  std::atomic<std::uint32_t> announced_ssrc{0};

  // Used under the transport's outbound lock (the ring) or on the loop thread.
  std::atomic<std::shared_ptr<RtcpNackResponder>> nack;
  std::atomic<std::shared_ptr<PliHandler>> pli;
  std::atomic<std::shared_ptr<const Track::MessageCallback>> on_message;
  std::atomic<std::shared_ptr<const Track::MessageCallback>> on_rtcp;

  // Receive tracks: made before the transport starts, then used on the loop
  // thread only (its round trip may be read anywhere).
  std::unique_ptr<InboundTrack> inbound;
};

}  // namespace lomund::rtc
