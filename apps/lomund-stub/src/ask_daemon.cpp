#include "ask_daemon.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lomund/platform/pipe/local_pipe.h"
#include "stub_log.h"

namespace {

namespace pipe = lomund::platform::pipe;

constexpr int kPipeWaitMs = 100;
constexpr int kWriteBudgetMs = 150;
constexpr int kReadBudgetMs = 150;
constexpr std::size_t kRequestCapacity = 4096;
constexpr std::size_t kReplyBytes = 4096;

// The system error numbers the log has always shown for these outcomes.
constexpr unsigned long kErrorFileNotFound = 2;
constexpr unsigned long kErrorAccessDenied = 5;
constexpr unsigned long kErrorSemaphoreTimeout = 121;
constexpr unsigned long kErrorBadPathName = 161;

// Connects to the pipe; -1 after logging why not.
int OpenPipe(const StubConfig* config, const Unit* directory) {
  char name[sizeof config->pipe * 2];
  if (config->pipe[0] == 0) {
    std::strcpy(name, pipe::kDefaultPipeName);
  } else if (Utf16ToUtf8(config->pipe, name, sizeof name) == 0) {
    name[0] = '\0';
  }
  pipe::SocketPath path;
  if (pipe::SocketPathFor(name, path) != 0) {
    LogError(config, directory, u"  daemon: pipe not available", kErrorBadPathName);
    return -1;
  }
  int error = 0;
  const int fd = pipe::ConnectPipe(path, kPipeWaitMs, &error);
  if (fd >= 0) return fd;
  if (error == ENOENT) {
    LogError(config, directory, u"  daemon: pipe not available", kErrorFileNotFound);
  } else if (error == EAGAIN) {
    LogError(config, directory, u"  daemon: pipe not available", kErrorSemaphoreTimeout);
  } else if (error == EACCES) {
    LogError(config, directory, u"  daemon: could not open the pipe", kErrorAccessDenied);
  } else {
    LogError(config, directory, u"  daemon: could not open the pipe", static_cast<unsigned long>(error));
  }
  return -1;
}

}  // namespace

bool AskDaemon(const StubConfig* config, const Unit* directory, const Unit* link, Unit* answer, std::size_t capacity) {
  const int fd = OpenPipe(config, directory);
  if (fd < 0) return false;

  Unit request[kRequestCapacity];
  request[0] = 0;
  AppendBounded(request, kRequestCapacity, u"RESOLVE ");
  AppendBounded(request, kRequestCapacity, link);
  AppendBounded(request, kRequestCapacity, u"\n");
  char request_bytes[kRequestCapacity];
  const std::size_t request_length = Utf16ToUtf8(request, request_bytes, sizeof request_bytes);
  if (request_length == 0) {
    ::close(fd);
    return false;
  }
  if (!pipe::SendWithin(fd, request_bytes, request_length, kWriteBudgetMs)) {
    LogLine(config, directory, u"  daemon: write failed");
    ::close(fd);
    return false;
  }

  char reply[kReplyBytes];
  std::size_t got = 0;
  const char* line_feed = nullptr;
  while (line_feed == nullptr) {
    const ssize_t read = got < kReplyBytes - 1 ? pipe::ReceiveWithin(fd, reply + got, kReplyBytes - 1 - got, kReadBudgetMs) : -1;
    if (read <= 0) {
      ::close(fd);
      LogLine(config, directory, u"  daemon: no complete reply within the budget");
      return false;
    }
    got += static_cast<std::size_t>(read);
    line_feed = static_cast<const char*>(std::memchr(reply, '\n', got));
  }
  ::close(fd);

  Unit line[kReplyBytes];
  if (Utf8ToUtf16(reply, static_cast<std::size_t>(line_feed - reply), line, kReplyBytes) == 0) return false;
  TrimTrailing(line);
  if (StartsWithText(line, u"OK ") && line[3] != 0) {
    answer[0] = 0;
    AppendBounded(answer, capacity, line + 3);
    return true;
  }
  LogOutsideText(config, directory, u"  daemon replied: ", line);
  return false;
}
