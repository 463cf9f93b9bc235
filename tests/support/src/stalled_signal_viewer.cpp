#include "lomund/test/stalled_signal_viewer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lomund/test/loopback_address.h"

namespace lomund::test {

// Connects to /signal on loopback with a 4096-byte receive buffer, completes the WebSocket upgrade
// and sends a join message carrying the token, then reads nothing more. joined_ is true only when
// every step up to that send succeeded, and the destructor closes the socket.
StalledSignalViewer::StalledSignalViewer(std::uint16_t port, const std::string& token) {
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
  const std::string join = nlohmann::json({{"type", "join"}, {"token", token}}).dump();
  // A masked text frame; the zero mask leaves the payload as it is.
  const std::string frame = {'\x81', static_cast<char>(0x80 | join.size()), 0, 0, 0, 0};
  joined_ = SendAll(frame + join);
}

StalledSignalViewer::~StalledSignalViewer() {
  if (fd_ >= 0) ::close(fd_);
}

bool StalledSignalViewer::SendAll(const std::string& bytes) const {
  // A partial send counts as failure, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace lomund::test
