/*
 * Serves requests of the form "RESOLVE <link>\n" on a pipe listener, passes the link to the
 * resolver, and replies "OK <url>", "ERR <error>" or "PASS". Start creates a cancel event and the
 * listener, then starts eight accept threads for a TCP listener that opened cleanly and one thread
 * otherwise. Each thread accepts a connection and serves it before accepting the next. Stop
 * signals the event, joins the threads, and only then frees the listener and the event that they
 * use.
 */
#include "lomund/daemon/resolve_service.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/log_text.h"
#include "lomund/platform/pipe/pipe_server.h"

namespace lomund::daemon {
namespace {

using platform::pipe::PipeConnection;
using platform::pipe::WaitResult;

// The request line, with its line feed, must fit in 4096 bytes. A full buffer without a line feed
// is treated as malformed.
constexpr std::size_t kRequestCapacity = 4096;
constexpr std::string_view kVerb = "RESOLVE ";
// At most this many bytes of an unrecognised line are logged.
constexpr std::size_t kLoggedVerbBytes = 32;
// A client that has not sent its whole line by then is dropped, so that one
// silent client cannot hold the only instance.
constexpr std::chrono::seconds kRequestTimeLimit{1};
// Pause after an unexpected accept result, so that a repeating error does not spin a thread.
constexpr std::chrono::milliseconds kPauseAfterFailedAccept{10};
// Threads taking callers of the TCP form at once.
constexpr int kTcpServingThreads = 8;

}  // namespace

ResolveService::ResolveService(std::string pipe_name, std::function<ResolveResult(const std::string&)> resolver)
    : pipe_name_(std::move(pipe_name)), resolver_(std::move(resolver)) {
  // A callable resolver is required: ServeOne calls it without checking.
  LOMUND_CHECK(resolver_ != nullptr, "ResolveService needs a resolver");
}

ResolveService::~ResolveService() { Stop(); }

void ResolveService::Start() {
  // exchange makes a second Start a no-op while the service runs.
  if (running_.exchange(true)) return;
  cancel_event_ = platform::pipe::CancelEvent::Create();
  LOMUND_CHECK(cancel_event_ != nullptr, "could not make the pipe's wake-up eventfd ({})", errno);
  listener_ = std::make_unique<platform::pipe::PipeListener>(pipe_name_);
  // A failed listener still gets one thread, which logs the failure and exits.
  const bool concurrent =
      listener_->IsTcp() && listener_->failure() == platform::pipe::PipeListener::Failure::None;
  try {
    for (int i = 0; i < (concurrent ? kTcpServingThreads : 1); ++i) {
      threads_.emplace_back(&ResolveService::AcceptLoop, this);
    }
  } catch (...) {
    // If creating a thread throws, running_ is already true, so Stop joins the threads already
    // started before the exception goes on.
    Stop();
    throw;
  }
  LOMUND_LOG_INFO("listening {}", listener_->LoggableName());
}

void ResolveService::Stop() {
  // Only the first of repeated Stops, including the one in the destructor, tears down.
  if (!running_.exchange(false)) return;
  // The event ends the thread's every wait, so nothing else needs waking.
  if (cancel_event_ != nullptr) cancel_event_->Signal();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  // Freed only after the joins, because AcceptLoop holds a reference to the listener.
  listener_.reset();
  cancel_event_.reset();
  LOMUND_LOG_DEBUG("stopped after {} requests", requests_.load());
}

std::string ResolveService::served_pipe_name() const {
  // Without a listener, before Start or after Stop, the configured name is returned.
  return listener_ != nullptr ? listener_->served_name() : pipe_name_;
}

bool ResolveService::listening() const {
  return listener_ != nullptr && listener_->failure() == platform::pipe::PipeListener::Failure::None;
}

int ResolveService::listen_error() const {
  return listener_ != nullptr && listener_->failure() != platform::pipe::PipeListener::Failure::None
             ? listener_->error()
             : 0;
}

void ResolveService::AcceptLoop() {
  platform::pipe::PipeListener& listener = *listener_;
  // On a listener failure the thread logs and ends, so listening() reports false and
  // listen_error() gives the error.
  switch (listener.failure()) {
    case platform::pipe::PipeListener::Failure::None:
      break;
    case platform::pipe::PipeListener::Failure::Folder:
      LOMUND_LOG_ERROR("could not make the private pipe folder ({}); not listening", listener.error());
      return;
    case platform::pipe::PipeListener::Failure::Socket:
      LOMUND_LOG_ERROR("could not listen on the pipe's socket ({}); not listening", listener.error());
      return;
  }
  while (running_) {
    PipeConnection connection;
    const WaitResult waited = listener.Accept(*cancel_event_, &connection);
    // running_ is checked again because Stop may come just as an accept succeeds; that connection
    // is dropped unserved.
    if (waited == WaitResult::Cancelled || !running_) break;
    if (waited == WaitResult::Refused) continue;
    if (waited != WaitResult::Ready) {
      std::this_thread::sleep_for(kPauseAfterFailedAccept);
      continue;
    }
    // An exception in one request is logged, and the loop goes on to the next caller.
    try {
      ServeOne(connection);
    } catch (const std::exception& e) {
      LOMUND_LOG_WARN("request failed: {}", e.what());
    }
  }
}

void ResolveService::ServeOne(PipeConnection& connection) {
  std::array<char, kRequestCapacity> buffer{};
  std::size_t filled = 0;
  // One deadline covers the whole request, so a client that sends one byte at a time is also cut
  // off after a second.
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeLimit;
  const char* line_feed = nullptr;
  while (line_feed == nullptr) {
    std::size_t got = 0;
    const WaitResult read = filled == buffer.size()
                                ? WaitResult::Failed
                                : connection.Read(buffer.data() + filled, buffer.size() - filled, &got,
                                                  *cancel_event_, deadline);
    if (read == WaitResult::Cancelled) return;
    if (read != WaitResult::Ready) {
      LOMUND_LOG_WARN_LIMITED("malformed request bytes={}", filled);
      return;
    }
    filled += got;
    // The whole filled part is searched on each pass. Bytes after the first line feed are ignored.
    line_feed = static_cast<const char*>(std::memchr(buffer.data(), '\n', filled));
  }
  const std::string_view line(buffer.data(), static_cast<std::size_t>(line_feed - buffer.data()));

  if (!line.starts_with(kVerb)) {
    // Cut only after the credentials are gone, or the cut could leave part
    // of a password that no longer looks like user info.
    LOMUND_LOG_WARN_LIMITED("unknown verb in '{}'", OutsideTextForLog(line).substr(0, kLoggedVerbBytes));
    connection.SendIgnoringResult("ERR unknown verb\n");
    return;
  }
  // Everything after "RESOLVE " is the link, spaces included: "RESOLVE a b\n" gives "a b".
  const std::string link(line.substr(kVerb.size()));
  const ResolveResult result = [&] {
    // The mutex lets only one of the serving threads run the resolver at a time, while reads and
    // replies still overlap.
    const std::lock_guard lock(resolver_mutex_);
    return resolver_(link);
  }();
  // Counts only requests that reached the resolver; malformed lines and unknown verbs are not
  // counted.
  requests_.fetch_add(1);

  std::string answer;
  switch (result.kind) {
    case ResolveKind::Resolved:
      LOMUND_LOG_INFO("{} -> {}", OutsideTextForLog(link), result.url);
      answer = "OK " + result.url + "\n";
      break;
    case ResolveKind::Failed:
      LOMUND_LOG_WARN("{} failed: {}", OutsideTextForLog(link), result.error);
      answer = "ERR " + result.error + "\n";
      break;
    case ResolveKind::NotOurs:
      LOMUND_LOG_DEBUG("{} is not ours", OutsideTextForLog(link));
      answer = "PASS\n";
      break;
  }
  connection.SendIgnoringResult(answer);
}

}  // namespace lomund::daemon
