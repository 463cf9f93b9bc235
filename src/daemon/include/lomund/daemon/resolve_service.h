#pragma once
// The server end of the resolve pipe: lomund-stub asks here whether a link
// handed to VRChat's resolver is a share link and which local address to play.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lomund::platform::pipe {
class CancelEvent;
class PipeConnection;
class PipeListener;
}  // namespace lomund::platform::pipe

namespace lomund::daemon {

enum class ResolveKind : std::int32_t { NotOurs = 0, Resolved = 1, Failed = 2 };

struct ResolveResult {
  ResolveKind kind = ResolveKind::NotOurs;
  std::string url;    // the playable URL, for Resolved
  std::string error;  // the reason, for Failed
};

// Serves one request line per connection: "RESOLVE " + link + LF in at most
// 4096 bytes, answered by one line "OK " + url, "ERR " + reason, "PASS" or
// "ERR unknown verb". The resolver runs one request at a time. Given
// "tcp://127.0.0.1:0/" it serves on a free port of 127.0.0.1 with a fresh
// token, which each caller proves it knows before its request; there several
// threads take callers at once, so that a slow one cannot hold the others up.
// The local socket has one thread.
class ResolveService {
 public:
  ResolveService(std::string pipe_name, std::function<ResolveResult(const std::string&)> resolver);
  ~ResolveService();
  ResolveService(const ResolveService&) = delete;
  ResolveService& operator=(const ResolveService&) = delete;

  void Start();
  void Stop();
  // The name callers reach the service by once started: the given one, or the
  // TCP form with the chosen port and token. A secret for the TCP form.
  std::string served_pipe_name() const;
  // Whether Start found the pipe free and listens on it; false before Start
  // and when setting it up failed (logged on the service's thread).
  bool listening() const;
  // Why it does not listen: the errno of the failure; 0 while it listens and
  // before Start.
  int listen_error() const;

 private:
  void AcceptLoop();
  void ServeOne(platform::pipe::PipeConnection& connection);

  std::string pipe_name_;
  std::function<ResolveResult(const std::string&)> resolver_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::mutex resolver_mutex_;  // one request at a time
  std::vector<std::thread> threads_;
  std::unique_ptr<platform::pipe::CancelEvent> cancel_event_;
  std::unique_ptr<platform::pipe::PipeListener> listener_;
};

}  // namespace lomund::daemon
