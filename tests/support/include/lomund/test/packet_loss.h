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
  // `percent` in 100 chance (100: every one; 0: none, only counted), on the given netfilter hook
  // ("output": as it leaves its sender; "input": as it reaches its receiver).
  PacketLoss(const std::vector<std::string>& matches, int percent, const std::string& hook = "output");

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

// Every UDP datagram between two addresses of `network`, dropped as it
// arrives: after the sending side has cut a segmentation offload message into
// datagrams (when the device does that in software, e.g. loopback with
// tx-udp-segmentation off), so each datagram has its own chance.
class UdpArrivalLoss : public PacketLoss {
 public:
  UdpArrivalLoss(const std::string& network, int percent);
};

// Every UDP datagram of `network` sent from one of the given local ports, or
// to one, dropped as it arrives (see UdpArrivalLoss): both directions of the
// links that use them.
class UdpPortArrivalLoss : public PacketLoss {
 public:
  UdpPortArrivalLoss(const std::string& network, const std::vector<std::uint16_t>& ports, int percent);
};

// Counts, dropping none, the UDP datagrams between two addresses of `network`
// whose payload starts with the 16 bits `lead`, as they leave their sender
// (e.g. 0x81cd: an RTCP generic NACK sent on its own, its header in the clear
// under SRTCP). dropped() is the count.
class UdpLeadCount : public PacketLoss {
 public:
  UdpLeadCount(const std::string& network, std::uint16_t lead);
};

}  // namespace lomund::test
