/*
 * Runs one thread per stream that gives each member session a turn in every pass, then sleeps on
 * the stream's doorbell and the sockets that were full, until the earliest timed turn. Join only
 * queues a session; the next pass moves it into the members under both locks. Leave takes the pass
 * lock, so it waits out a pass under way. A member whose turn reports a full socket is polled for
 * room, and MarkWritable flags it so its next turn may send at least one unit. StreamDeliveries
 * hands out one delivery per stream and makes a new one once the last holder has let go.
 */
#include "rtsp_stream_delivery.h"

#include <algorithm>

#include "rtsp_session.h"

namespace lomund::daemon {

// The thread starts here, so the members Run reads are built first: `thread_` is declared after
// them.
StreamDelivery::StreamDelivery() : thread_([this] { Run(); }) {}

StreamDelivery::~StreamDelivery() {
  // Set before the ring, so a Run woken by it sees the flag at its loop test and returns, and the
  // join can finish.
  stopping_ = true;
  doorbell_->Ring();
  thread_.join();
}

void StreamDelivery::Join(RtspSession* session) {
  {
    // Only the short joining lock is taken, so a join never waits for a pass; the ring starts the
    // pass that admits the session.
    std::lock_guard lock(joining_mutex_);
    joining_.push_back(session);
  }
  doorbell_->Ring();
}

void StreamDelivery::Leave(RtspSession* session) {
  // The pass lock comes first, in the same order Pass takes the two locks. A session still waiting
  // to join is dropped as well, so it never gets a turn.
  std::lock_guard pass(pass_mutex_);
  std::erase_if(members_, [&](const Member& member) { return member.session == session; });
  std::lock_guard lock(joining_mutex_);
  std::erase(joining_, session);
}

void StreamDelivery::Run() {
  std::vector<pollfd> full_sockets;
  std::vector<RtspSession*> full_sessions;
  while (!stopping_) {
    const SteadyTimePoint next_turn = Pass(full_sockets, full_sessions);
    // The wait fills in each full socket's `revents`, which MarkWritable reads.
    doorbell_->WaitUntilOr(full_sockets, next_turn);
    MarkWritable(full_sockets, full_sessions);
  }
}

SteadyTimePoint StreamDelivery::Pass(std::vector<pollfd>& full_sockets, std::vector<RtspSession*>& full_sessions) {
  full_sockets.clear();
  full_sessions.clear();
  SteadyTimePoint next_turn = SteadyTimePoint::max();
  std::lock_guard pass(pass_mutex_);
  {
    std::lock_guard lock(joining_mutex_);
    for (RtspSession* session : joining_) members_.push_back({.session = session});
    joining_.clear();
  }
  std::erase_if(members_, [&](Member& member) {
    // A held session is kept with its writable flag unchanged, so a room report is not lost while
    // its own thread has it.
    const std::optional<RtspSession::DeliveryWait> wait = member.session->TryDeliveryTurn(member.writable);
    if (!wait) return false;  // its own thread holds it, and rings once done
    member.writable = false;
    if (wait->leave) return true;
    next_turn = std::min(next_turn, wait->next_turn);
    if (wait->full_socket >= 0) {
      // Only full sockets are waited on; each session is kept at the same index as its socket,
      // which MarkWritable relies on.
      full_sockets.push_back({.fd = wait->full_socket, .events = POLLOUT, .revents = 0});
      full_sessions.push_back(member.session);
    }
    return false;
  });
  return next_turn;
}

void StreamDelivery::MarkWritable(const std::vector<pollfd>& full_sockets,
                                  const std::vector<RtspSession*>& full_sessions) {
  if (full_sockets.empty()) return;
  std::lock_guard pass(pass_mutex_);
  for (std::size_t n = 0; n < full_sockets.size(); ++n) {
    // Zero means no room came during the wait, so the flag stays false.
    if (full_sockets[n].revents == 0) continue;
    // Looked up again: the session may have left during the wait.
    const auto member = std::ranges::find(members_, full_sessions[n], &Member::session);
    if (member != members_.end()) member->writable = true;
  }
}

std::shared_ptr<StreamDelivery> StreamDeliveries::For(const MediaStream& stream) {
  std::lock_guard lock(mutex_);
  // Deliveries whose last holder has gone are swept on each call, so the map holds only streams
  // with players. It is keyed by the stream's address.
  std::erase_if(deliveries_, [](const auto& entry) { return entry.second.expired(); });
  // For a new stream this makes an empty entry, whose lock yields null, so a fresh delivery is
  // made below.
  std::weak_ptr<StreamDelivery>& entry = deliveries_[&stream];
  std::shared_ptr<StreamDelivery> delivery = entry.lock();
  if (!delivery) {
    delivery = std::make_shared<StreamDelivery>();
    entry = delivery;
  }
  return delivery;
}

}  // namespace lomund::daemon
