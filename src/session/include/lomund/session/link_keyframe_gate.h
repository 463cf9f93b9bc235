#pragma once
// A watch's stream can outlive the watch (an RTSP session may still hold it),
// so its keyframe requests reach the watch's link through this gate, which
// the watch shuts before the link is destroyed.

#include <mutex>

#include "lomund/transport/peer_link.h"

namespace lomund::session {

class LinkKeyframeGate {
 public:
  explicit LinkKeyframeGate(transport::PeerLink* link) : link_(link) {}

  // Asks the link for a keyframe while the gate is open.
  void Request() {
    std::lock_guard lock(mutex_);
    if (link_ != nullptr) link_->RequestKeyframe();
  }
  // After this returns no request reaches the link.
  void Shut() {
    std::lock_guard lock(mutex_);
    link_ = nullptr;
  }

 private:
  std::mutex mutex_;
  transport::PeerLink* link_;
};

}  // namespace lomund::session
