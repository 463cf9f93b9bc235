// IceAgent::SendMany: a unit's datagrams in one system call.
//
// libnice's nice_agent_send_messages_nonblocking hands a UDP socket's
// messages to g_socket_send_messages, which makes one sendmmsg; the kernel
// still takes every datagram through its whole UDP and IP path. On a direct
// UDP path (host or server-reflexive, the socket libnice names for sending
// on one's own) runs of equal-sized datagrams go instead as one message each
// that the kernel cuts late (UDP_SEGMENT), all runs in one sendmmsg. A relay
// or a kernel without segmentation keeps libnice's send. The path is looked
// up once and kept until libnice reports a new pair or component state.

#include <algorithm>
#include <array>

#include "ice_agent.h"
#include "lomund/platform/net/segmented_send.h"
#include "rtc_log.h"

namespace lomund::rtc {
namespace {

using platform::net::kMaxSegmentedDatagrams;
using platform::net::RefusesSegmentation;
using platform::net::SegmentedResult;
using platform::net::SendSegmented;

}  // namespace

std::size_t IceAgent::SendMany(std::span<const std::span<const std::uint8_t>> datagrams) {
  std::lock_guard lock(agent_mutex_);
  std::size_t sent = 0;
  while (agent_ != nullptr && sent < datagrams.size()) {
    const std::size_t count = std::min(datagrams.size() - sent, kMaxSegmentedDatagrams);
    const std::size_t went = SendChunk(datagrams.subspan(sent, count));
    sent += went;
    if (went < count) break;
  }
  return sent;
}

std::size_t IceAgent::SendChunk(std::span<const std::span<const std::uint8_t>> datagrams) {
  if (segmentation_refused_) return SendThroughLibnice(datagrams);
  const DirectPath* path = selected_path_.Get(agent_, stream_, kComponent);
  if (path == nullptr) return SendThroughLibnice(datagrams);
  const SegmentedResult result =
      SendSegmented(g_socket_get_fd(path->socket.get()), reinterpret_cast<const sockaddr*>(&path->address), path->length, datagrams);
  if (result.sent == datagrams.size() || !RefusesSegmentation(result.error)) return result.sent;
  segmentation_refused_ = true;
  RtcDebug("UDP segmentation refused (errno {}); sending through libnice", result.error);
  return result.sent + SendThroughLibnice(datagrams.subspan(result.sent));
}

std::size_t IceAgent::SendThroughLibnice(std::span<const std::span<const std::uint8_t>> datagrams) {
  std::array<GOutputVector, kMaxSegmentedDatagrams> vectors;
  std::array<NiceOutputMessage, kMaxSegmentedDatagrams> messages;
  const std::size_t count = std::min(datagrams.size(), kMaxSegmentedDatagrams);
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {datagrams[i].data(), datagrams[i].size()};
    messages[i] = {&vectors[i], 1};
  }
  const gint sent = nice_agent_send_messages_nonblocking(agent_, stream_, kComponent, messages.data(),
                                                        static_cast<guint>(count), nullptr, nullptr);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

}  // namespace lomund::rtc
