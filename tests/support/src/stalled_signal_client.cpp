/*
 * Opens a WebSocket to /signal on loopback, sends one JSON message and then reads nothing more, so
 * whatever the server sends back piles up in a 4096-byte receive buffer. The constructor does the
 * whole connection. opened_ is true only when connect, the upgrade and the first Send all succeed.
 * Send frames any later message, and SendAll writes it in one call.
 */
#include "lomund/test/stalled_signal_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include "lomund/test/loopback_address.h"

namespace lomund::test {

StalledSignalClient::StalledSignalClient(std::uint16_t port, const nlohmann::json& first) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  if (!SendAll("GET /signal HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
    return;
  }
  std::string response;
  char c = 0;
  while (!response.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) response += c;
  if (!response.starts_with("HTTP/1.1 101")) return;
  opened_ = Send(first);
}

StalledSignalClient::~StalledSignalClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool StalledSignalClient::Send(const nlohmann::json& message) const {
  const std::string text = message.dump();
  // A masked text frame; the zero mask leaves the payload as it is.
  std::string frame = {'\x81'};
  if (text.size() < 126) {
    // A 200-byte text gives 0xFE, 0x00, 0xC8: the mask bit plus 126, then the length in two bytes,
    // high byte first. Over 65535 bytes is refused.
    frame += static_cast<char>(0x80 | text.size());
  } else if (text.size() < 65536) {
    frame += {static_cast<char>(0x80 | 126), static_cast<char>(text.size() >> 8), static_cast<char>(text.size())};
  } else {
    return false;
  }
  frame += std::string(4, '\0');
  return SendAll(frame + text);
}

bool StalledSignalClient::SendAll(const std::string& bytes) const {
  // Only a single send that takes every byte counts. MSG_NOSIGNAL turns a closed peer into a false
  // result instead of SIGPIPE.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace lomund::test
