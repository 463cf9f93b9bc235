#pragma once
// The sending of one share to all its viewers: one thread that wakes once for
// each unit the share's buses queue and gives every viewer's sender a turn,
// where a thread per viewer would each wake for it. Each turn sends at most
// one picture (with the sound queued before it), so a viewer with a backlog
// takes turns with the others instead of holding them up. A link's sends do
// not wait for the network (a full socket drops the datagram), only for the
// link's own locks, which its other threads hold for one send at a time.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lomund/clock.h"
#include "lomund/doorbell.h"

namespace lomund::session {

class PeerSender;

class ShareDelivery {
 public:
  ShareDelivery() = default;
  ShareDelivery(const ShareDelivery&) = delete;
  ShareDelivery& operator=(const ShareDelivery&) = delete;
  ~ShareDelivery();

  // What the senders' subscriptions ring.
  const std::shared_ptr<Doorbell>& doorbell() const { return doorbell_; }

  // Adds `sender` to those given turns, from the next pass on; starts the
  // thread with the first. Throws std::system_error when no thread can be
  // made.
  void Join(PeerSender* sender);
  // Takes `sender` out; once this returns, the thread no longer touches it.
  void Leave(PeerSender* sender);

 private:
  struct Pass {
    SteadyTimePoint next_reports;
    bool sent_picture;
  };

  void Run();
  Pass GiveTurns();

  const std::shared_ptr<Doorbell> doorbell_ = std::make_shared<Doorbell>();
  // Held through a pass, so that Leave waits for the one under way.
  std::mutex pass_mutex_;
  std::vector<PeerSender*> members_;
  // Senders that joined since the last pass, and the thread, made by the
  // first Join.
  std::mutex joining_mutex_;
  std::vector<PeerSender*> joining_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

}  // namespace lomund::session
