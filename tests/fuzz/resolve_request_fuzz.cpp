// The resolve service's request line, sent by a client over the real local
// pipe. The answer is exactly what the line calls for: nothing for a line
// without its line feed in 4096 bytes, "ERR unknown verb" for another verb,
// else the resolver's answer for the link, which reaches the resolver as
// sent.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "lomund/daemon/resolve_service.h"
#include "lomund/log.h"
#include "lomund/platform/pipe/local_pipe.h"

namespace {

using namespace lomund::daemon;
namespace pipe = lomund::platform::pipe;

constexpr std::size_t kRequestBytes = 4096;
constexpr std::string_view kVerb = "RESOLVE ";
constexpr int kWaitMs = 5000;

std::mutex links_mutex;
std::optional<std::string> last_link;

// Answers by the link's first byte, so that the fuzzer reaches every answer.
ResolveResult Resolve(const std::string& link) {
  {
    std::lock_guard lock(links_mutex);
    last_link = link;
  }
  switch (link.empty() ? 0 : link[0] & 0x3) {
    case 1:
      return {.kind = ResolveKind::Resolved, .url = "rtsp://127.0.0.1:8554/s/CODE", .error = {}};
    case 2:
      return {.kind = ResolveKind::Failed, .url = {}, .error = "no such share"};
    case 3:
      throw std::runtime_error("resolver failed");
    default:
      return {};
  }
}

std::string ExpectedAnswer(std::string_view request, std::optional<std::string>& link) {
  const auto line_feed = request.substr(0, kRequestBytes).find('\n');
  if (line_feed == std::string_view::npos) return {};
  const std::string_view line = request.substr(0, line_feed);
  if (!line.starts_with(kVerb)) return "ERR unknown verb\n";
  link = std::string(line.substr(kVerb.size()));
  switch (link->empty() ? 0 : (*link)[0] & 0x3) {
    case 1:
      return "OK rtsp://127.0.0.1:8554/s/CODE\n";
    case 2:
      return "ERR no such share\n";
    case 3:
      return {};
    default:
      return "PASS\n";
  }
}

std::string folder_path;
std::string socket_path;
std::unique_ptr<ResolveService> service;

void StopService() {
  service.reset();
  ::unlink(socket_path.c_str());
  ::rmdir(folder_path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lomund::SetLogLevel(lomund::LogLevel::Error);
  char folder[] = "/tmp/lomund-fuzz-resolve.XXXXXX";
  LOMUND_FUZZ_CHECK(::mkdtemp(folder) != nullptr);
  folder_path = folder;
  socket_path = folder_path + "/resolve";
  service = std::make_unique<ResolveService>(socket_path, Resolve);
  service->Start();
  for (int i = 0; i < 500 && ::access(socket_path.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  LOMUND_FUZZ_CHECK(::access(socket_path.c_str(), F_OK) == 0);
  std::atexit(StopService);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  {
    std::lock_guard lock(links_mutex);
    last_link.reset();
  }
  int error = 0;
  const int fd = pipe::ConnectPipe(socket_path.c_str(), kWaitMs, &error);
  LOMUND_FUZZ_CHECK(fd >= 0);
  // The service reads until the line feed and may hang up before the rest
  // has gone, so a short send is no fault.
  pipe::SendWithin(fd, request.data(), request.size(), kWaitMs);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = pipe::ReceiveWithin(fd, buffer, sizeof buffer, kWaitMs)) > 0;) answer.append(buffer, got);
  ::close(fd);

  std::optional<std::string> expected_link;
  LOMUND_FUZZ_CHECK(answer == ExpectedAnswer(request, expected_link));
  std::lock_guard lock(links_mutex);
  LOMUND_FUZZ_CHECK(last_link == expected_link);
  return 0;
}
