#pragma once
// For tests that drive a bare PeerTransport: what its callbacks changed,
// waited on with a bound, and sending packets protected by its SRTP session.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "peer_transport.h"

namespace lomund::rtc {

// Derive and keep what the callbacks see in the derived members: each change
// goes through Note, so WaitFor wakes on it.
class Watched {
 public:
  template <typename F>
  void Note(F change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }

  template <typename P>
  bool WaitFor(P predicate, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, predicate);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// `packet` (RTP, or RTCP when `rtcp`) protected; none when SRTP refuses it.
inline std::optional<std::vector<std::uint8_t>> ProtectedCopy(SrtpSession& srtp, const std::vector<std::uint8_t>& packet,
                                                             bool rtcp) {
  std::vector<std::uint8_t> buffer(packet.size() + kSrtpTrailerRoom);
  std::copy(packet.begin(), packet.end(), buffer.begin());
  std::size_t length = packet.size();
  if (!(rtcp ? srtp.ProtectRtcp(buffer.data(), length) : srtp.ProtectRtp(buffer.data(), length))) return std::nullopt;
  buffer.resize(length);
  return buffer;
}

// Protects `packet` (RTP, or RTCP when `rtcp`) once and sends it `times`
// times. False when SRTP is not up or a send fails.
inline bool SendProtected(PeerTransport& transport, const std::vector<std::uint8_t>& packet, bool rtcp,
                          int times = 1) {
  return transport.WithOutbound([&](SrtpSession& srtp, const auto& send) {
    const std::optional<std::vector<std::uint8_t>> protected_packet = ProtectedCopy(srtp, packet, rtcp);
    if (!protected_packet) return false;
    bool sent = true;
    for (int i = 0; i < times; ++i) sent = send(*protected_packet) && sent;
    return sent;
  });
}

// Protects each RTP packet once and hands them all to one send of several.
// How many, from the first, went out; 0 when SRTP is not up.
inline std::size_t SendProtectedMany(PeerTransport& transport, const std::vector<std::vector<std::uint8_t>>& packets) {
  std::size_t went = 0;
  transport.WithOutbound([&](SrtpSession& srtp, const auto& send) {
    std::vector<std::vector<std::uint8_t>> buffers;
    for (const std::vector<std::uint8_t>& packet : packets) {
      std::optional<std::vector<std::uint8_t>> protected_packet = ProtectedCopy(srtp, packet, false);
      if (!protected_packet) return false;
      buffers.push_back(std::move(*protected_packet));
    }
    const std::vector<std::span<const std::uint8_t>> views(buffers.begin(), buffers.end());
    went = send.Many(views);
    return true;
  });
  return went;
}

}  // namespace lomund::rtc
