#pragma once
// UDP on 127.0.0.1 for tests that exchange RTP with a real peer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lomund::test {

// A free even port P whose odd neighbour P + 1 is free too (RTP and RTCP).
std::uint16_t FreeUdpPortPair();

// Waits until some process has a UDP socket bound to `port`; false on time-out.
bool WaitUntilUdpBound(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A socket bound to 127.0.0.1 on an ephemeral port (or the one given).
class UdpSocket {
 public:
  explicit UdpSocket(std::uint16_t port = 0);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  std::uint16_t port() const { return port_; }
  void SendTo(std::uint16_t port, std::span<const std::uint8_t> datagram);
  // One datagram, or nothing after `timeout`.
  std::optional<std::vector<std::uint8_t>> Receive(std::chrono::milliseconds timeout);

 private:
  int fd_;
  std::uint16_t port_;
};

}  // namespace lomund::test
