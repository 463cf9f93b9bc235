#pragma once
// One media section of a peer connection: a send track (ours, in the offer)
// or a receive track (adopted from a peer's offer).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lomund/rtc/description.h"

namespace lomund::rtc {

class PliHandler;
class RtcpNackResponder;
struct TrackState;

class Track {
 public:
  using MessageCallback = std::function<void(std::span<const std::uint8_t> packet)>;

  explicit Track(std::shared_ptr<TrackState> state);
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  std::string mid() const;
  Description::Direction direction() const;
  // DTLS-SRTP is up, the peer accepted the section and nothing closed it.
  bool isOpen() const;
  bool isClosed() const;

  // One RTP packet, or an RTCP compound about the media sent, out: false
  // when it cannot go out now. Nothing is queued.
  bool send(std::span<const std::uint8_t> packet);
  // Several RTP packets (one access unit's) out together, in order, each
  // kept for NACKs as send keeps it, in as few system calls as the path
  // allows. Returns how many, from the first, went out; it stops at a packet
  // that is not RTP or does not fit.
  std::size_t sendMany(std::span<const std::span<const std::uint8_t>> packets);
  // Received RTP packets of this track, on the connection's loop thread; the
  // view is valid during the call only.
  void onMessage(MessageCallback callback);
  // Receive tracks: every RTCP compound the peer sends (its sender reports
  // among them), on the connection's loop thread; valid during the call only.
  void onRtcp(MessageCallback callback);
  // Sends an RTCP picture-loss indication to the peer sending this track.
  // False when the track is not open or sends itself.
  bool requestKeyframe();
  // Receive tracks: the round trip to the sender, as its resends of the
  // packets we asked for show it; kDefaultRoundTripTime until one came back.
  static constexpr std::chrono::milliseconds kDefaultRoundTripTime{100};
  std::chrono::nanoseconds roundTripTime() const;

  // Keeps sent packets and resends them when the peer's NACKs ask.
  void chainMediaHandler(std::shared_ptr<RtcpNackResponder> responder);
  // Calls back when the peer asks for a keyframe.
  void chainMediaHandler(std::shared_ptr<PliHandler> handler);

 private:
  std::shared_ptr<TrackState> state_;
};

}  // namespace lomund::rtc
