#include "lomund/test/udp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "lomund/test/loopback_address.h"

namespace lomund::test {
namespace {

int BoundSocket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const sockaddr_in address = LoopbackAddress(port);
  // A failed bind returns -1 instead of throwing, so callers can probe ports that may be taken.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool ListedIn(const char* table, std::uint16_t port) {
  std::ifstream in(table);
  std::string line;
  // The table shows ports as four uppercase hex digits: port 8080 gives ":1F90 ", and the trailing
  // space stops it matching inside a longer field.
  const std::string suffix = fmt::format(":{:04X} ", port);
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address ...": the local address is the second field.
    const auto start = line.find(':') + 2;
    const auto local = line.substr(start, line.find(' ', start) - start + 1);
    if (local.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

std::uint16_t FreeUdpPortPair() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int probe = BoundSocket(0);
    if (probe < 0) continue;
    // Clears the low bit: a probe that got 40001 tries 40000 and 40001.
    const std::uint16_t port = LocalPort(probe) & ~1u;
    ::close(probe);
    // Ports below 1024 are skipped.
    if (port < 1024) continue;
    const int even = BoundSocket(port);
    const int odd = even >= 0 ? BoundSocket(static_cast<std::uint16_t>(port + 1)) : -1;
    // Both sockets are closed before returning, so the pair is known free only at the moment of
    // the check.
    if (even >= 0) ::close(even);
    if (odd >= 0) {
      ::close(odd);
      return port;
    }
  }
  throw std::runtime_error("no free UDP port pair on 127.0.0.1");
}

bool WaitUntilUdpBound(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any local address with that port counts, and only the IPv4 table is read.
    if (ListedIn("/proc/net/udp", port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

UdpSocket::UdpSocket(std::uint16_t port) : fd_(BoundSocket(port)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), fmt::format("bind 127.0.0.1:{}", port));
  // With port 0 the kernel picks a port, which is read back here.
  port_ = LocalPort(fd_);
  // Room for bursts of a large keyframe; the forced size needs privilege, so
  // the plain request is the fallback.
  const int size = 8 << 20;
  // 8 << 20 is 8 MiB, and a plain SO_RCVBUF request is limited by the system maximum.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

UdpSocket::~UdpSocket() { ::close(fd_); }

void UdpSocket::SendTo(std::uint16_t port, std::span<const std::uint8_t> datagram) {
  const sockaddr_in address = LoopbackAddress(port);
  if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      static_cast<ssize_t>(datagram.size())) {
    throw std::system_error(errno, std::generic_category(), "sendto");
  }
}

std::optional<std::vector<std::uint8_t>> UdpSocket::Receive(std::chrono::milliseconds timeout) {
  pollfd fds = {fd_, POLLIN, 0};
  // A timeout and a poll error both give nullopt.
  if (::poll(&fds, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // 65536 bytes holds any UDP datagram, so nothing is cut off.
  std::vector<std::uint8_t> datagram(65536);
  const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
  if (n < 0) return std::nullopt;
  datagram.resize(static_cast<std::size_t>(n));
  return datagram;
}

}  // namespace lomund::test
