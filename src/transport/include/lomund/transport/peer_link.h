// One WebRTC peer connection between a sharer (the offerer, two send-only
// tracks) and one viewer (the answerer, adopting the sharer's tracks).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lomund/transport/ice_server_entry.h"

namespace lomund::transport {

struct PeerConfig {
  std::vector<IceServerEntry> servers;
  // 0 all candidates, 1 host candidates only (no server is used), 2 relayed candidates only.
  std::uint32_t policy = 0;
};

enum class PeerState : std::uint32_t { connecting = 0, connected = 1, failed = 2, closed = 3 };

// "connecting", "connected", "failed", "closed"; "?" for any other value.
std::string_view PeerStateName(PeerState state);

struct TrackSetup {
  std::uint8_t videoPayloadType = 0;
  std::uint8_t audioPayloadType = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> audioSpecificConfig;
  bool hasAudio = false;
};

using PacketView = std::span<const std::uint8_t>;

class PeerLink {
 public:
  // Closes the link, as Close.
  virtual ~PeerLink() = default;

  // Receives the complete local SDP once gathering is done; called at once on
  // the setter's thread when the description is already known.
  virtual void OnLocalDescription(std::function<void(const std::string&)> callback) = 0;
  virtual void OnStateChange(std::function<void(PeerState)> callback) = 0;
  // A received packet's view is valid only during the callback.
  virtual void OnVideoPacket(std::function<void(PacketView)> callback) = 0;
  virtual void OnAudioPacket(std::function<void(PacketView)> callback) = 0;
  virtual void OnKeyframeRequest(std::function<void()> callback) = 0;
  // Answerer: the RTCP compounds the sharer sends about its tracks (sender
  // reports among them); the view is valid only during the callback.
  virtual void OnRtcpPacket(std::function<void(PacketView)> callback) = 0;
  // Applies the remote SDP (an answer on the offerer, an offer on the
  // answerer); throws on failure.
  virtual void SetRemoteDescription(const std::string& sdp) = 0;
  // One access unit's RTP packets, in order, together where the link can;
  // returns how many, from the first, it took.
  virtual std::size_t SendVideoPackets(std::span<const PacketView> packets) = 0;
  virtual std::size_t SendAudioPackets(std::span<const PacketView> packets) = 0;
  // Offerer: one RTCP compound about a track sent (its sender report), sent
  // on the track of the compound's first SSRC.
  virtual bool SendRtcp(PacketView packet) = 0;
  // Asks the remote sender for a keyframe of the received video.
  virtual bool RequestKeyframe() = 0;
  // Answerer: the round trip to the sender, as the resends of packets asked
  // for show it; a default until one came back.
  virtual std::chrono::nanoseconds RoundTrip() const = 0;
  virtual PeerState State() const = 0;
  virtual std::uint32_t RemoteAudioRate() const = 0;
  virtual std::uint32_t RemoteAudioChannels() const = 0;
  // Offerer: the packets sent again because the viewer's NACKs asked for them.
  virtual std::uint64_t ResentPackets() const = 0;
  // Closes the peer connection and drops every callback; after it returns no
  // callback runs.
  virtual void Close() = 0;
};

std::unique_ptr<PeerLink> CreateOfferer(const PeerConfig& config, const TrackSetup& setup);
std::unique_ptr<PeerLink> CreateAnswerer(const PeerConfig& config);

// Routes the WebRTC layer's own log into the program's log.
void InitialiseTransportLogging();

}  // namespace lomund::transport
