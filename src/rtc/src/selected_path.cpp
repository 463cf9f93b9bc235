/*
 * Keeps the selected pair's socket and peer address, and asks libnice for them again only when
 * Changed has been called since the last look-up or Drop has cleared the record.
 */
#include "selected_path.h"

#include <netinet/in.h>

namespace lomund::rtc {
namespace {

std::optional<DirectPath> LookUp(NiceAgent* agent, guint stream, guint component) {
  const NiceComponentState state = nice_agent_get_component_state(agent, stream, component);
  // Any other state, failed included, stores an empty result, so Get returns nullptr until the
  // next reported change.
  if (state != NICE_COMPONENT_STATE_CONNECTED && state != NICE_COMPONENT_STATE_READY) return std::nullopt;
  DirectPath path;
  path.socket.reset(nice_agent_get_selected_socket(agent, stream, component));
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!path.socket || !nice_agent_get_selected_pair(agent, stream, component, &local, &remote)) return std::nullopt;
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&path.address));
  // Only IPv6 gets the larger sockaddr_in6 length; every other family is given the sockaddr_in
  // length.
  path.length = path.address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return path;
}

}  // namespace

const DirectPath* SelectedPath::Get(NiceAgent* agent, guint stream, guint component) {
  // Read before the look-up: a change reported during it makes the next call look again.
  const std::uint64_t changes = changes_.load(std::memory_order_acquire);
  if (looked_up_at_ != changes) {
    path_ = LookUp(agent, stream, component);
    looked_up_at_ = changes;
  }
  return path_ ? &*path_ : nullptr;
}

void SelectedPath::Drop() {
  path_.reset();
  // Clearing the counter record as well makes the next Get look up again even if no change has
  // been reported since.
  looked_up_at_.reset();
}

}  // namespace lomund::rtc
