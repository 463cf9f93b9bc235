#pragma once
// A signal client (a viewer or a host) on a WebSocket it opens by hand, with
// a small receive buffer, that sends its first message and then never reads
// again: the signal server's slowest possible reader.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace lomund::test {

class StalledSignalClient {
 public:
  // Opens the WebSocket and sends `first` ("join" or "host").
  StalledSignalClient(std::uint16_t port, const nlohmann::json& first);
  ~StalledSignalClient();
  StalledSignalClient(const StalledSignalClient&) = delete;
  StalledSignalClient& operator=(const StalledSignalClient&) = delete;

  // Whether the server switched to WebSocket and took the whole first message.
  bool opened() const { return opened_; }
  // Sends one more message (still reading nothing).
  bool Send(const nlohmann::json& message) const;

 private:
  bool SendAll(const std::string& bytes) const;

  int fd_ = -1;
  bool opened_ = false;
};

}  // namespace lomund::test
