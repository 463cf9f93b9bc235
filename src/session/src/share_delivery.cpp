#include "lomund/session/share_delivery.h"

#include <algorithm>

#include "lomund/session/peer_sender.h"

namespace lomund::session {

ShareDelivery::~ShareDelivery() {
  stopping_ = true;
  doorbell_->Ring();
  if (thread_.joinable()) thread_.join();
}

void ShareDelivery::Join(PeerSender* sender) {
  {
    std::lock_guard lock(joining_mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    joining_.push_back(sender);
  }
  doorbell_->Ring();
}

void ShareDelivery::Leave(PeerSender* sender) {
  std::lock_guard pass(pass_mutex_);
  std::erase(members_, sender);
  std::lock_guard lock(joining_mutex_);
  std::erase(joining_, sender);
}

void ShareDelivery::Run() {
  while (!stopping_) {
    const Pass pass = GiveTurns();
    // A picture just sent may have others queued behind it: the next pass
    // comes without a wait, and takes the due times of the sound it sends.
    if (pass.sent_picture) {
      doorbell_->TakeDueTimes();
    } else {
      doorbell_->WaitUntil(pass.next_reports);
    }
  }
}

ShareDelivery::Pass ShareDelivery::GiveTurns() {
  Pass pass{.next_reports = SteadyTimePoint::max(), .sent_picture = false};
  std::lock_guard lock(pass_mutex_);
  {
    std::lock_guard joining(joining_mutex_);
    members_.insert(members_.end(), joining_.begin(), joining_.end());
    joining_.clear();
  }
  for (PeerSender* sender : members_) {
    const PeerSender::Turn turn = sender->TakeTurn();
    pass.next_reports = std::min(pass.next_reports, turn.next_reports);
    pass.sent_picture = pass.sent_picture || turn.sent_picture;
  }
  return pass;
}

}  // namespace lomund::session
