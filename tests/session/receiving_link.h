/*
 * A fake peer link for receiver tests: nothing goes out, and packets a test pushes through
 * DeliverVideo, DeliverAudio or DeliverRtcp go straight into the callbacks the receiver registered
 * through OnVideoPacket, OnAudioPacket and OnRtcpPacket. It always reports itself connected, with
 * a remote sound of 48000 Hz in two channels and a round trip the test can set.
 */
#pragma once
// A peer link that only hands packets to the receiver's callbacks, as the
// real link does when the sharer's RTP arrives.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "lomund/transport/peer_link.h"

namespace lomund::session::fakes {

class ReceivingLink final : public transport::PeerLink {
 public:
  // Each Deliver call needs its callback registered and not yet cleared by Close; calling an empty
  // std::function throws std::bad_function_call.
  void DeliverVideo(transport::PacketView packet) { video_(packet); }
  void DeliverAudio(transport::PacketView packet) { audio_(packet); }
  void DeliverRtcp(transport::PacketView compound) { rtcp_(compound); }
  // Only video and audio are checked, so this is true before any RTCP callback is set.
  bool HasCallbacks() const { return video_ && audio_; }
  std::chrono::nanoseconds round_trip = std::chrono::milliseconds(100);
  // Raised by each RequestKeyframe, which always reports success.
  std::atomic<int> keyframe_requests{0};

  void OnLocalDescription(std::function<void(const std::string&)>) override {}
  void OnStateChange(std::function<void(transport::PeerState)>) override {}
  void OnVideoPacket(std::function<void(transport::PacketView)> callback) override { video_ = std::move(callback); }
  void OnAudioPacket(std::function<void(transport::PacketView)> callback) override { audio_ = std::move(callback); }
  void OnKeyframeRequest(std::function<void()>) override {}
  void OnRtcpPacket(std::function<void(transport::PacketView)> callback) override { rtcp_ = std::move(callback); }
  void SetRemoteDescription(const std::string&) override {}
  // Both sends report zero packets taken, and SendRtcp reports failure.
  std::size_t SendVideoPackets(std::span<const transport::PacketView>) override { return 0; }
  std::size_t SendAudioPackets(std::span<const transport::PacketView>) override { return 0; }
  bool SendRtcp(transport::PacketView) override { return false; }
  bool RequestKeyframe() override {
    ++keyframe_requests;
    return true;
  }
  std::chrono::nanoseconds RoundTrip() const override { return round_trip; }
  transport::PeerState State() const override { return transport::PeerState::connected; }
  std::uint32_t RemoteAudioRate() const override { return 48000; }
  std::uint32_t RemoteAudioChannels() const override { return 2; }
  std::uint64_t ResentPackets() const override { return 0; }
  // Clears all three callbacks, so HasCallbacks turns false and later deliveries throw.
  void Close() override {
    video_ = nullptr;
    audio_ = nullptr;
    rtcp_ = nullptr;
  }

 private:
  std::function<void(transport::PacketView)> video_;
  std::function<void(transport::PacketView)> audio_;
  std::function<void(transport::PacketView)> rtcp_;
};

}  // namespace lomund::session::fakes
