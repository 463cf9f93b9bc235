#pragma once
// A viewer that joins a share over a WebSocket it opens by hand, with a small
// receive buffer, and then never reads again: the signal server's slowest
// possible reader.

#include <cstdint>
#include <string>

namespace lomund::test {

class StalledSignalViewer {
 public:
  StalledSignalViewer(std::uint16_t port, const std::string& token);
  ~StalledSignalViewer();
  StalledSignalViewer(const StalledSignalViewer&) = delete;
  StalledSignalViewer& operator=(const StalledSignalViewer&) = delete;

  // Whether the server switched to WebSocket and took the whole join.
  bool joined() const { return joined_; }

 private:
  bool SendAll(const std::string& bytes) const;

  int fd_ = -1;
  bool joined_ = false;
};

}  // namespace lomund::test
