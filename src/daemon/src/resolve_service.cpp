#include "lomund/daemon/resolve_service.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/platform/pipe/local_pipe.h"
#include "lomund/platform/pipe/pipe_server.h"

namespace lomund::daemon {
namespace {

using platform::pipe::PipeConnection;
using platform::pipe::WaitResult;

constexpr std::size_t kRequestCapacity = 4096;
constexpr std::string_view kVerb = "RESOLVE ";
constexpr std::size_t kLoggedVerbBytes = 32;
// A client that has not sent its whole line by then is dropped, so that one
// silent client cannot hold the only instance.
constexpr std::chrono::seconds kRequestTimeLimit{1};
constexpr std::chrono::milliseconds kPauseAfterFailedAccept{10};

// A link as it may be logged: without the user info of its authority, which
// can carry credentials.
std::string WithoutUserInfo(std::string_view link) {
  const std::size_t scheme_end = link.find("://");
  if (scheme_end == std::string_view::npos) return std::string(link);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(link.find_first_of("/?#", authority), link.size());
  const std::size_t at = link.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(link);
  std::string shown(link.substr(0, authority));
  shown += link.substr(at + 1);
  return shown;
}

bool IsPermittedPeer(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace

ResolveService::ResolveService(std::string pipe_name, std::function<ResolveResult(const std::string&)> resolver)
    : pipe_name_(std::move(pipe_name)), resolver_(std::move(resolver)) {
  LOMUND_CHECK(resolver_ != nullptr, "ResolveService needs a resolver");
}

ResolveService::~ResolveService() { Stop(); }

void ResolveService::Start() {
  if (running_.exchange(true)) return;
  cancel_event_ = platform::pipe::CancelEvent::Create();
  LOMUND_CHECK(cancel_event_ != nullptr, "CreateEventW failed ({})", errno);
  thread_ = std::thread(&ResolveService::AcceptLoop, this);
  LOMUND_LOG_INFO("listening {}", pipe_name_);
}

void ResolveService::Stop() {
  if (!running_.exchange(false)) return;
  if (cancel_event_ != nullptr) cancel_event_->Signal();
  // Connecting to ourselves releases a wait for a client. It must not wait
  // itself: with a client queued the connect would block.
  int self = -1;
  platform::pipe::SocketPath path;
  if (platform::pipe::SocketPathFor(pipe_name_.c_str(), path) == 0) {
    int ignored = 0;
    self = platform::pipe::ConnectPipe(path, 0, &ignored);
  }
  if (thread_.joinable()) thread_.join();
  cancel_event_.reset();
  LOMUND_LOG_DEBUG("stopped after {} requests", requests_.load());
  if (self >= 0) ::close(self);
}

void ResolveService::AcceptLoop() {
  platform::pipe::PipeListener listener(pipe_name_);
  switch (listener.failure()) {
    case platform::pipe::PipeListener::Failure::None:
      break;
    case platform::pipe::PipeListener::Failure::Folder:
      LOMUND_LOG_ERROR("could not build the pipe DACL ({}); not listening", listener.error());
      return;
    case platform::pipe::PipeListener::Failure::Socket:
      LOMUND_LOG_ERROR("CreateNamedPipeW failed ({}); not listening", listener.error());
      return;
  }
  while (running_) {
    PipeConnection connection;
    const WaitResult waited = listener.Accept(*cancel_event_, &connection);
    if (waited == WaitResult::Cancelled || !running_) break;
    if (waited != WaitResult::Ready) {
      std::this_thread::sleep_for(kPauseAfterFailedAccept);
      continue;
    }
    const uid_t peer = connection.PeerUid();
    if (!IsPermittedPeer(peer)) {
      LOMUND_LOG_WARN("refused a client of uid {}", static_cast<long>(peer));
      continue;
    }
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
      LOMUND_LOG_WARN("malformed request bytes={}", filled);
      return;
    }
    filled += got;
    line_feed = static_cast<const char*>(std::memchr(buffer.data(), '\n', filled));
  }
  const std::string_view line(buffer.data(), static_cast<std::size_t>(line_feed - buffer.data()));

  if (!line.starts_with(kVerb)) {
    LOMUND_LOG_WARN("unknown verb in '{}'", WithoutUserInfo(line.substr(0, kLoggedVerbBytes)));
    connection.SendIgnoringResult("ERR unknown verb\n");
    return;
  }
  const std::string link(line.substr(kVerb.size()));
  const ResolveResult result = resolver_(link);
  requests_.fetch_add(1);

  std::string answer;
  switch (result.kind) {
    case ResolveKind::Resolved:
      LOMUND_LOG_INFO("{} -> {}", WithoutUserInfo(link), result.url);
      answer = "OK " + result.url + "\n";
      break;
    case ResolveKind::Failed:
      LOMUND_LOG_WARN("{} failed: {}", WithoutUserInfo(link), result.error);
      answer = "ERR " + result.error + "\n";
      break;
    case ResolveKind::NotOurs:
      LOMUND_LOG_DEBUG("{} is not ours", WithoutUserInfo(link));
      answer = "PASS\n";
      break;
  }
  connection.SendIgnoringResult(answer);
}

}  // namespace lomund::daemon
