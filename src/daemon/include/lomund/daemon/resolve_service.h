#pragma once
// The server end of the resolve pipe: lomund-stub asks here whether a link
// handed to VRChat's resolver is a share link and which local address to play.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace lomund::platform::pipe {
class CancelEvent;
class PipeConnection;
}  // namespace lomund::platform::pipe

namespace lomund::daemon {

enum class ResolveKind : std::int32_t { NotOurs = 0, Resolved = 1, Failed = 2 };

struct ResolveResult {
  ResolveKind kind = ResolveKind::NotOurs;
  std::string url;    // the playable URL, for Resolved
  std::string error;  // the reason, for Failed
};

// One thread serving one request line per connection: "RESOLVE " + link + LF
// in at most 4096 bytes, answered by one line "OK " + url, "ERR " + reason,
// "PASS" or "ERR unknown verb". The resolver runs on that thread, one request
// at a time.
class ResolveService {
 public:
  ResolveService(std::string pipe_name, std::function<ResolveResult(const std::string&)> resolver);
  ~ResolveService();
  ResolveService(const ResolveService&) = delete;
  ResolveService& operator=(const ResolveService&) = delete;

  void Start();
  void Stop();

 private:
  void AcceptLoop();
  void ServeOne(platform::pipe::PipeConnection& connection);

  std::string pipe_name_;
  std::function<ResolveResult(const std::string&)> resolver_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread thread_;
  std::unique_ptr<platform::pipe::CancelEvent> cancel_event_;
};

}  // namespace lomund::daemon
