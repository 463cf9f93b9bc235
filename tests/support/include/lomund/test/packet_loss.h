#pragma once
// Random loss of UDP packets inside the test namespace, through an nftables
// table of its own, so that tests running beside it are untouched; the table
// goes when the object does. Packets are dropped as they leave their sender,
// so loss between two local sockets hits each direction once.

#include <cstdint>
#include <string>
#include <vector>

namespace lomund::test {

class PacketLoss {
 public:
  ~PacketLoss();
  PacketLoss(const PacketLoss&) = delete;
  PacketLoss& operator=(const PacketLoss&) = delete;

  // Packets dropped so far.
  int dropped() const;

 protected:
  // Each rule is an nftables match; a packet it matches is dropped with
  // `percent` in 100 chance (100: every one).
  PacketLoss(const std::vector<std::string>& matches, int percent);

 private:
  std::string table_;
};

// STUN binding traffic (requests and answers) sent from the given local UDP
// ports.
class StunLoss : public PacketLoss {
 public:
  StunLoss(const std::vector<std::uint16_t>& ports, int percent);
};

// Every UDP packet sent from the given local ports: both directions of the
// links that use them, and nothing of tests running beside.
class UdpPortLoss : public PacketLoss {
 public:
  UdpPortLoss(const std::vector<std::uint16_t>& ports, int percent);
};

// Every UDP packet between two addresses of `network` (e.g. "198.18.0.0/24").
class UdpLoss : public PacketLoss {
 public:
  UdpLoss(const std::string& network, int percent);
};

}  // namespace lomund::test
