#pragma once
// The selected pair's own UDP socket and the peer's address, for sending on
// one's own. Looking them up takes libnice's agent lock three times, too much
// for every unit a sender sends, so they are kept until libnice reports a
// change: a new selected pair or a new component state (consent lost marks
// the component failed, and nothing may go out on the pair from then on).
// libnice reports a change on the loop thread as soon as it has released its
// own lock after making it; a unit sent in between goes out as it would have
// a moment earlier.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <sys/socket.h>

#include <nice/agent.h>

namespace lomund::rtc {

struct SocketRelease {
  void operator()(GSocket* socket) const { g_object_unref(socket); }
};

struct DirectPath {
  std::unique_ptr<GSocket, SocketRelease> socket;
  sockaddr_storage address{};
  socklen_t length = 0;
};

class SelectedPath {
 public:
  // From the agent's signal handlers (libnice emits them with its own lock
  // released): the next Get looks the path up again. Takes no lock, so a
  // sender holding its owner's lock inside libnice never waits for it.
  void Changed() { changes_.fetch_add(1, std::memory_order_release); }
  // While the component is connected or ready and its selected local
  // candidate has a UDP socket of its own (not a relay); else nullptr.
  // Under the owner's lock, with the agent alive.
  const DirectPath* Get(NiceAgent* agent, guint stream, guint component);
  // Lets go of the socket; under the owner's lock, before the agent closes.
  void Drop();

 private:
  std::atomic<std::uint64_t> changes_{0};
  // What changes_ was when path_ was looked up; none before the first look.
  std::optional<std::uint64_t> looked_up_at_;
  std::optional<DirectPath> path_;
};

}  // namespace lomund::rtc
