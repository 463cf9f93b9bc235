#pragma once
// The IPv4 address 127.0.0.1:port, for tests that open sockets by hand.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace lomund::test {

inline sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace lomund::test
