#pragma once
// A child process acting as another local user (uid and gid 65534), for
// checking what the user's services let other users on the machine do. The
// tests run as root, which may become any user.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace lomund::test {

inline constexpr uid_t kOtherUser = 65534;

// True when this process may start an OtherUserProcess.
bool CanActAsOtherUser();

// What the child does, on TCP at 127.0.0.1:port.
enum class OtherUserRole {
  // Listens on the port and answers each line of its callers with
  // "OK rtspt://127.0.0.1:9/squatted" as a resolve service would.
  Squatter,
  // Opens `connections` connections to the port and holds them. With a
  // request it sends that on each and waits for the server's first word
  // before opening the next.
  Holder,
  // Opens `connections` connections to the port and closes each as soon as
  // it is made, before the server can accept it.
  Leaver,
};

class OtherUserProcess {
 public:
  OtherUserProcess(OtherUserRole role, std::uint16_t port, int connections = 1, const std::string& request = "");
  ~OtherUserProcess();  // kills the child and reaps it
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

  // Waits up to `limit` until the squatter listens or the holder holds all
  // its connections; false when the child failed first.
  bool WaitUntilReady(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // For a holder with a request, what became of each connection, in order:
  // 'A' answered, 'C' closed by the server unanswered, 'T' no word in 5 s.
  const std::string& outcomes() const { return outcomes_; }
  // What the squatter's callers sent, until the child ends or `limit` passes.
  std::string ReportUntilEnd(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::string outcomes_;
};

}  // namespace lomund::test
