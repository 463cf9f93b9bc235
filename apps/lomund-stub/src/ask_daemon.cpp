#include "ask_daemon.h"

#include <cstring>

#include "lomund/platform/pipe/build_constants.h"
#include "lomund/platform/pipe/tcp_pipe_name.h"
#include "stub_log.h"
#include "system.h"

namespace {

namespace pipe = lomund::platform::pipe;

constexpr int kPipeWaitMs = 100;
constexpr int kWriteBudgetMs = 150;
constexpr int kReadBudgetMs = 150;
constexpr std::size_t kRequestCapacity = 4096;
constexpr std::size_t kReplyBytes = 4096;
// The TCP form's token line, which goes before the request.
constexpr std::size_t kTokenLineBytes = pipe::kTcpTokenLength + 1;

// Connects to the pipe; false after logging why not. name receives the pipe
// name in UTF-8.
bool OpenDaemonPipe(const StubConfig* config, const Unit* directory, char (&name)[sizeof(StubConfig::pipe) * 2],
                    PipeHandle* handle) {
  if (config->pipe[0] == 0) {
    std::strcpy(name, pipe::kDefaultPipeName);
  } else if (Utf16ToUtf8(config->pipe, name, sizeof name) == 0) {
    name[0] = '\0';
  }
  unsigned long error = 0;
  switch (OpenPipe(name, kPipeWaitMs, handle, &error)) {
    case PipeOpening::Open:
      return true;
    case PipeOpening::NotAvailable:
      LogError(config, directory, u"  daemon: pipe not available", error);
      return false;
    case PipeOpening::CouldNotOpen:
      break;
  }
  LogError(config, directory, u"  daemon: could not open the pipe", error);
  return false;
}

// The bytes to send: for the TCP form its token line, then the request line.
// Their count, 0 when the request does not convert.
std::size_t BuildRequest(const char* name, const Unit* link, char (&out)[kTokenLineBytes + kRequestCapacity]) {
  std::size_t length = 0;
  pipe::TcpPipeName tcp;
  if (pipe::ParseTcpPipeName(name, &tcp)) {
    std::memcpy(out, tcp.token, tcp.token_length);
    out[tcp.token_length] = '\n';
    length = tcp.token_length + 1;
  }
  Unit request[kRequestCapacity];
  request[0] = 0;
  AppendBounded(request, kRequestCapacity, u"RESOLVE ");
  AppendBounded(request, kRequestCapacity, link);
  AppendBounded(request, kRequestCapacity, u"\n");
  const std::size_t request_length = Utf16ToUtf8(request, out + length, kRequestCapacity);
  return request_length == 0 ? 0 : length + request_length;
}

}  // namespace

bool AskDaemon(const StubConfig* config, const Unit* directory, const Unit* link, Unit* answer, std::size_t capacity) {
  char name[sizeof(StubConfig::pipe) * 2];
  PipeHandle handle = 0;
  if (!OpenDaemonPipe(config, directory, name, &handle)) return false;

  char request[kTokenLineBytes + kRequestCapacity];
  const std::size_t request_length = BuildRequest(name, link, request);
  if (request_length == 0) {
    ClosePipe(handle);
    return false;
  }
  if (!SendToPipe(handle, request, request_length, kWriteBudgetMs)) {
    LogLine(config, directory, u"  daemon: write failed");
    ClosePipe(handle);
    return false;
  }

  char reply[kReplyBytes];
  std::size_t got = 0;
  const char* line_feed = nullptr;
  while (line_feed == nullptr) {
    const long read = got < kReplyBytes - 1 ? ReceiveFromPipe(handle, reply + got, kReplyBytes - 1 - got, kReadBudgetMs) : -1;
    if (read <= 0) {
      ClosePipe(handle);
      LogLine(config, directory, u"  daemon: no complete reply within the budget");
      return false;
    }
    got += static_cast<std::size_t>(read);
    line_feed = static_cast<const char*>(std::memchr(reply, '\n', got));
  }
  ClosePipe(handle);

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
