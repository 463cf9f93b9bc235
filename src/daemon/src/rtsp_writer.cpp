#include "rtsp_writer.h"

#include <algorithm>

#include "lomund/platform/net/socket.h"

namespace lomund::daemon {
namespace net = platform::net;

namespace {

// At most this much per send call.
constexpr std::size_t kMaxSend = 65536;

}  // namespace

RtspWriter::Outcome RtspWriter::Write(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  const auto left_ms = [&] {
    return static_cast<int>(
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  std::size_t written = 0;
  bool woken = false;  // the socket said it has room
  Outcome outcome = Outcome::kWritten;
  while (written < bytes_.size()) {
    // Only a send the socket cut short leaves `written` inside a unit.
    const auto unit_end = std::upper_bound(unit_ends_.begin(), unit_ends_.end(), written);
    const bool inside_unit = written != 0 && !std::binary_search(unit_ends_.begin(), unit_ends_.end(), written);
    const std::size_t end =
        inside_unit ? *unit_end : EndOfUnitsWithin(written, std::min(net::SendRoom(socket_), kMaxSend), woken);
    if (end > written) {
      const ssize_t sent = net::SendSome(socket_, bytes_.data() + written, std::min(end - written, kMaxSend));
      if (sent < 0) {
        outcome = Outcome::kFailed;
        break;
      }
      if (sent > 0) {
        written += static_cast<std::size_t>(sent);
        woken = false;
        continue;
      }
    }
    const int left = left_ms();
    if (left == 0 || !net::PollWritable(socket_, left)) {
      outcome = inside_unit ? Outcome::kFailed : Outcome::kStalled;
      break;
    }
    woken = true;
  }
  Clear();
  return outcome;
}

void RtspWriter::WriteIfRoom() {
  if (!bytes_.empty() && EndOfUnitsWithin(0, net::SendRoom(socket_), false) == bytes_.size()) {
    net::SendSome(socket_, bytes_.data(), bytes_.size());
  }
  Clear();
}

std::size_t RtspWriter::EndOfUnitsWithin(std::size_t first, std::size_t room, bool at_least_one) const {
  const auto next = std::upper_bound(unit_ends_.begin(), unit_ends_.end(), first);
  if (next == unit_ends_.end()) return first;
  std::size_t end = at_least_one ? *next : first;
  for (auto it = next; it != unit_ends_.end() && *it - first <= room; ++it) end = *it;
  return end;
}

void RtspWriter::Clear() {
  bytes_.clear();
  unit_ends_.clear();
}

}  // namespace lomund::daemon
