#pragma once
// The delivery of one published stream to all its RTSP players: one thread
// that wakes once for each unit the stream's buses queue and writes it to
// every player in turn, where a thread per player would each wake for it.
// A player whose socket is full keeps what is left in its own writer and is
// written to again once its socket has room; the others go on meanwhile.
// Until then nothing more is taken from its subscriptions, so it holds at
// most one turn's units, and its buses drop it to the next keyframe when it
// falls too far behind.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lomund/clock.h"
#include "lomund/doorbell.h"

namespace lomund::daemon {

class MediaStream;
class RtspSession;

class StreamDelivery {
 public:
  StreamDelivery();
  StreamDelivery(const StreamDelivery&) = delete;
  StreamDelivery& operator=(const StreamDelivery&) = delete;
  ~StreamDelivery();

  // What the stream's subscriptions ring.
  const std::shared_ptr<Doorbell>& doorbell() const { return doorbell_; }

  // Adds `session` to those delivered to, from its next turn on.
  void Join(RtspSession* session);
  // Takes `session` out; once this returns, the thread no longer touches it.
  // Not to be called with the session's own lock held.
  void Leave(RtspSession* session);

 private:
  struct Member {
    RtspSession* session;
    // Its socket said it has room since its last turn.
    bool writable = false;
  };

  void Run();
  // One turn of every member; the descriptors to wait on for room, and when
  // the next timed turn is due.
  SteadyTimePoint Pass(std::vector<pollfd>& full_sockets, std::vector<RtspSession*>& full_sessions);
  void MarkWritable(const std::vector<pollfd>& full_sockets, const std::vector<RtspSession*>& full_sessions);

  const std::shared_ptr<Doorbell> doorbell_ = std::make_shared<Doorbell>();
  // Held through a pass, so that Leave waits for the one under way.
  std::mutex pass_mutex_;
  std::vector<Member> members_;
  // Sessions that joined since the last pass.
  std::mutex joining_mutex_;
  std::vector<RtspSession*> joining_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One delivery per stream while it has players.
class StreamDeliveries {
 public:
  std::shared_ptr<StreamDelivery> For(const MediaStream& stream);

 private:
  std::mutex mutex_;
  std::map<const MediaStream*, std::weak_ptr<StreamDelivery>> deliveries_;
};

}  // namespace lomund::daemon
