#pragma once
// One WebRTC peer connection: ICE (libnice), DTLS-SRTP (OpenSSL, libsrtp) and
// SDP without trickle. Events run on the process-wide loop thread, except
// onTrack, which runs inside setRemoteDescription on the caller's thread.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lomund/rtc/candidate.h"
#include "lomund/rtc/configuration.h"
#include "lomund/rtc/description.h"
#include "lomund/rtc/track.h"

namespace lomund::rtc {

class PeerConnection {
 public:
  enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
  enum class GatheringState { New, InProgress, Complete };

  explicit PeerConnection(Configuration config = {});
  // Closes the connection.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void onStateChange(std::function<void(State)> callback);
  void onLocalCandidate(std::function<void(Candidate)> callback);
  void onGatheringStateChange(std::function<void(GatheringState)> callback);
  void onTrack(std::function<void(std::shared_ptr<Track>)> callback);

  // A send track for the section; before the offer is made.
  std::shared_ptr<Track> addTrack(Description::Media media);
  // Without a remote description: makes the offer and starts gathering.
  void setLocalDescription();
  // An answer to our offer, or a peer's offer (each section becomes a track,
  // announced through onTrack in order; then we answer and gather). Throws
  // std::invalid_argument or std::logic_error when it cannot be applied.
  void setRemoteDescription(const Description& description);
  // The complete local description, once gathering is complete.
  std::optional<Description> localDescription() const;
  // The selected local and remote candidates; from inside this connection's
  // events only.
  std::optional<std::pair<Candidate, Candidate>> getSelectedCandidatePair();

  State state() const;
  GatheringState gatheringState() const;
  // Non-blocking. Delivers Closed at once; no other event starts afterwards.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lomund::rtc
