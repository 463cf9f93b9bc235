/*
 * Stands in for a transport peer link in session tests. Video and audio sends copy each packet
 * they take into one list, tagged by track, and note how many packets each call offered; RTCP
 * compounds go to a list of their own. The public accept flag is read before every packet and
 * every RTCP compound, so a test can make sends take nothing, or only a prefix if it flips the
 * flag from another thread. Accessors return copies made under the one mutex. Callback setters
 * drop their callbacks, and the status methods return fixed values.
 */
#pragma once
// A peer link that records what is sent on it and takes or refuses every
// packet as the test says.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lomund/transport/peer_link.h"

namespace lomund::session::test {

enum class Track { Video, Audio };

// Reads RTP fixed-header fields from the copied bytes; at() throws std::out_of_range when a packet
// is too short for the field. For example, bytes[1] = 0xE0 gives marker true and payload type
// 0x60, that is 96.
struct SentPacket {
  Track track;
  std::vector<std::uint8_t> bytes;

  std::uint8_t payload_type() const { return bytes.at(1) & 0x7F; }
  std::uint32_t timestamp() const { return Word(4); }
  std::uint32_t ssrc() const { return Word(8); }
  bool marker() const { return (bytes.at(1) & 0x80) != 0; }

 private:
  // Big-endian 32-bit word starting at offset at, so timestamp reads bytes 4 to 7 and ssrc bytes 8
  // to 11; bytes 01 02 03 04 give 0x01020304.
  std::uint32_t Word(std::size_t at) const {
    return std::uint32_t{bytes.at(at)} << 24 | std::uint32_t{bytes.at(at + 1)} << 16 |
           std::uint32_t{bytes.at(at + 2)} << 8 | bytes.at(at + 3);
  }
};

class RecordingPeerLink final : public transport::PeerLink {
 public:
  // Whether the sends take packets; a refused packet is not recorded.
  std::atomic<bool> accept{true};

  std::vector<SentPacket> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Filters a copy taken under the lock, so moving packets out of it leaves the recording
  // untouched.
  std::vector<SentPacket> Sent(Track track) const {
    std::vector<SentPacket> matching;
    for (SentPacket& packet : Sent()) {
      if (packet.track == track) matching.push_back(std::move(packet));
    }
    return matching;
  }
  std::size_t Count(Track track) const { return Sent(track).size(); }
  // The packets handed over in each send call of a track, in order.
  std::vector<std::size_t> Calls(Track track) const {
    std::lock_guard lock(mutex_);
    // Track values index calls_ directly: Video at 0, Audio at 1.
    return calls_[static_cast<std::size_t>(track)];
  }
  // The RTCP compounds sent, in order.
  std::vector<std::vector<std::uint8_t>> Rtcp() const {
    std::lock_guard lock(mutex_);
    return rtcp_;
  }

  void OnLocalDescription(std::function<void(const std::string&)>) override {}
  void OnStateChange(std::function<void(transport::PeerState)>) override {}
  void OnVideoPacket(std::function<void(transport::PacketView)>) override {}
  void OnAudioPacket(std::function<void(transport::PacketView)>) override {}
  void OnKeyframeRequest(std::function<void()>) override {}
  void OnRtcpPacket(std::function<void(transport::PacketView)>) override {}
  void SetRemoteDescription(const std::string&) override {}
  std::size_t SendVideoPackets(std::span<const transport::PacketView> packets) override {
    return Record(Track::Video, packets);
  }
  std::size_t SendAudioPackets(std::span<const transport::PacketView> packets) override {
    return Record(Track::Audio, packets);
  }
  bool SendRtcp(transport::PacketView packet) override {
    if (!accept.load()) return false;
    std::lock_guard lock(mutex_);
    rtcp_.emplace_back(packet.begin(), packet.end());
    return true;
  }
  bool RequestKeyframe() override { return false; }
  std::chrono::nanoseconds RoundTrip() const override { return std::chrono::milliseconds(100); }
  transport::PeerState State() const override { return transport::PeerState::connected; }
  std::uint32_t RemoteAudioRate() const override { return 0; }
  std::uint32_t RemoteAudioChannels() const override { return 0; }
  std::uint64_t ResentPackets() const override { return 0; }
  void Close() override {}

 private:
  // Notes the call's packet count, then takes the packets one at a time.
  std::size_t Record(Track track, std::span<const transport::PacketView> packets) {
    std::lock_guard lock(mutex_);
    calls_[static_cast<std::size_t>(track)].push_back(packets.size());
    std::size_t taken = 0;
    // accept is checked before each packet, so a flip during the call cuts it short. The count was
    // noted first, so a refused call still shows in Calls, with zero taken.
    while (taken < packets.size() && accept.load()) {
      sent_.push_back({track, {packets[taken].begin(), packets[taken].end()}});
      ++taken;
    }
    return taken;
  }

  mutable std::mutex mutex_;
  std::vector<SentPacket> sent_;
  std::vector<std::size_t> calls_[2];
  std::vector<std::vector<std::uint8_t>> rtcp_;
};

}  // namespace lomund::session::test
