#pragma once
// Two peer links in one process handing their SDP to each other directly: an
// offerer with the share's two tracks and an answerer adopting them. Every
// event is recorded and can be waited on with a bound.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lomund/transport/peer_link.h"

namespace lomund::test {

using namespace std::chrono_literals;

// What one link reported.
class LinkEvents {
 public:
  // Records every event of `link`; `hand_over` then gets the local description.
  void Attach(transport::PeerLink& link, std::function<void(const std::string&)> hand_over = nullptr);

  template <typename Predicate>
  bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(*this); });
  }
  bool WaitForState(transport::PeerState state, std::chrono::milliseconds timeout = 20s);

  // Read under the lock through WaitFor, or once the link is closed.
  std::string local_description;
  std::vector<transport::PeerState> states;
  std::vector<std::vector<std::uint8_t>> video;
  std::vector<std::vector<std::uint8_t>> audio;
  std::vector<std::vector<std::uint8_t>> rtcp;
  int keyframe_requests = 0;

 private:
  void Note(const std::function<void()>& change);

  std::mutex mutex_;
  std::condition_variable changed_;
};

// A 48 kHz stereo AAC share with the project's payload types.
transport::TrackSetup DefaultTrackSetup();

// An offering link and the first offer it made, as a sharer sends it to a
// viewer; `offer` is empty when none came within the bound.
struct OfferingLink {
  std::unique_ptr<transport::PeerLink> link;
  std::string offer;
};
OfferingLink MakeOfferingLink(const transport::TrackSetup& setup = DefaultTrackSetup(),
                              std::chrono::milliseconds timeout = 20s);

class LinkPair {
 public:
  // The offer goes to the answerer, and its answer back, as soon as each is
  // complete. With `connect` false the descriptions are only recorded.
  explicit LinkPair(const transport::TrackSetup& setup = DefaultTrackSetup(), transport::PeerConfig offerer_config = {},
                    transport::PeerConfig answerer_config = {}, bool connect = true);
  ~LinkPair();

  bool WaitConnected(std::chrono::milliseconds timeout = 20s);

  std::unique_ptr<transport::PeerLink> offerer;
  std::unique_ptr<transport::PeerLink> answerer;
  LinkEvents offerer_events;
  LinkEvents answerer_events;
  // An error a description hand-over threw, if any.
  std::string HandoverError();
  // The UDP ports of both links' candidates, once both descriptions are known.
  std::vector<std::uint16_t> CandidatePorts();

 private:
  std::mutex handover_mutex_;
  std::string handover_error_;
};

// An RTP packet with the given sequence number, SSRC and size (≥ 12), its
// payload a pattern of the sequence number.
std::vector<std::uint8_t> MakeRtpPacket(std::uint16_t sequence, std::uint32_t ssrc, std::size_t size,
                                        std::uint8_t payload_type = 96);

// One packet through the link's batched video or audio send; true when the
// link took it.
bool SendVideoPacket(transport::PeerLink& link, transport::PacketView packet);
bool SendAudioPacket(transport::PeerLink& link, transport::PacketView packet);

}  // namespace lomund::test
