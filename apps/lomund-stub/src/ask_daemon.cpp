#include "ask_daemon.h"

#include <cstring>

#include "lomund/platform/pipe/build_constants.h"
#include "lomund/platform/pipe/tcp_pipe_name.h"
#include "lomund/platform/pipe/tcp_pipe_proof.h"
#include "sha256.h"
#include "stub_log.h"
#include "system.h"

namespace {

namespace pipe = lomund::platform::pipe;

constexpr int kPipeWaitMs = 100;
constexpr int kWriteBudgetMs = 150;
constexpr int kReadBudgetMs = 150;
constexpr std::size_t kRequestCapacity = 4096;
constexpr std::size_t kReplyBytes = 4096;
// The TCP form's proof line, which goes before the request.
constexpr std::size_t kProofLineBytes = pipe::kTcpProofLength + 1;
// Logged when the server of the TCP form could not prove it knows the token:
// whatever listens there is not lomund-ui.
constexpr unsigned long kErrorAccessDenied = 5;

// The proof, in hex, over the label and both nonces, keyed with the token.
void Prove(const pipe::TcpPipeName& tcp, const char* label, const char* caller_nonce, const char* server_nonce,
           char (&out)[pipe::kTcpProofLength]) {
  const void* pieces[] = {label, caller_nonce, server_nonce};
  const std::size_t lengths[] = {std::strlen(label), pipe::kTcpNonceLength, pipe::kTcpNonceLength};
  std::uint8_t mac[kSha256Bytes];
  HmacSha256(tcp.token, tcp.token_length, pieces, lengths, 3, mac);
  pipe::ToHexDigits(mac, sizeof mac, out);
}

enum class ServerProof { Held, Failed, Missing };

// The first half of the TCP form's exchange: sends a fresh nonce and checks
// the server's proof. Held, with the caller's own proof in `proof`, when the
// server knows the token; otherwise nothing of the token or the link has gone
// out. Missing: no whole line within the budgets.
ServerProof ServerProved(PipeHandle handle, const pipe::TcpPipeName& tcp, char (&proof)[pipe::kTcpProofLength]) {
  unsigned char random[pipe::kTcpNonceBytes];
  char nonce[pipe::kTcpNonceLength + 1];
  if (!FillRandom(random, sizeof random)) return ServerProof::Failed;
  pipe::ToHexDigits(random, sizeof random, nonce);
  nonce[pipe::kTcpNonceLength] = '\n';
  if (!SendToPipe(handle, nonce, sizeof nonce, kWriteBudgetMs)) return ServerProof::Missing;

  char line[pipe::kTcpServerProofLineLength];
  std::size_t got = 0;
  while (got == 0 || line[got - 1] != '\n') {
    if (got == sizeof line) return ServerProof::Failed;
    const long read = ReceiveFromPipe(handle, line + got, sizeof line - got, kReadBudgetMs);
    if (read <= 0) return ServerProof::Missing;
    got += static_cast<std::size_t>(read);
  }
  const char* server_nonce = nullptr;
  const char* server_proof = nullptr;
  if (!pipe::SplitServerProofLine(line, got, &server_nonce, &server_proof)) return ServerProof::Failed;
  char expected[pipe::kTcpProofLength];
  Prove(tcp, pipe::kServerProofLabel, nonce, server_nonce, expected);
  if (!pipe::TokensMatch(expected, server_proof, pipe::kTcpProofLength)) return ServerProof::Failed;
  Prove(tcp, pipe::kClientProofLabel, nonce, server_nonce, proof);
  return ServerProof::Held;
}

// Connects to the pipe, and on the TCP form exchanges proofs of the token;
// false after logging why not. name receives the pipe name in UTF-8, proof
// the TCP form's proof line (empty for the local socket).
bool OpenDaemonPipe(const StubConfig* config, const Unit* directory, char (&name)[sizeof(StubConfig::pipe) * 2],
                    PipeHandle* handle, char (&proof)[kProofLineBytes + 1]) {
  if (config->pipe[0] == 0) {
    std::strcpy(name, pipe::kDefaultPipeName);
  } else if (Utf16ToUtf8(config->pipe, name, sizeof name) == 0) {
    name[0] = '\0';
  }
  unsigned long error = 0;
  proof[0] = '\0';
  switch (OpenPipe(name, kPipeWaitMs, handle, &error)) {
    case PipeOpening::Open: {
      pipe::TcpPipeName tcp;
      if (!pipe::ParseTcpPipeName(name, &tcp)) return true;
      char tcp_proof[pipe::kTcpProofLength];
      const ServerProof server = ServerProved(*handle, tcp, tcp_proof);
      if (server == ServerProof::Held) {
        std::memcpy(proof, tcp_proof, sizeof tcp_proof);
        proof[pipe::kTcpProofLength] = '\n';
        proof[kProofLineBytes] = '\0';
        return true;
      }
      ClosePipe(*handle);
      if (server == ServerProof::Missing) {
        LogLine(config, directory, u"  daemon: no complete reply within the budget");
      } else {
        LogError(config, directory, u"  daemon: pipe not available", kErrorAccessDenied);
      }
      return false;
    }
    case PipeOpening::NotAvailable:
      LogError(config, directory, u"  daemon: pipe not available", error);
      return false;
    case PipeOpening::CouldNotOpen:
      break;
  }
  LogError(config, directory, u"  daemon: could not open the pipe", error);
  return false;
}

// The bytes to send: the proof line (if any), then the request line. Their
// count, 0 when the request does not convert.
std::size_t BuildRequest(const char* proof, const Unit* link, char (&out)[kProofLineBytes + kRequestCapacity]) {
  const std::size_t length = std::strlen(proof);
  std::memcpy(out, proof, length);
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
  char proof[kProofLineBytes + 1];
  PipeHandle handle = 0;
  if (!OpenDaemonPipe(config, directory, name, &handle, proof)) return false;

  char request[kProofLineBytes + kRequestCapacity];
  const std::size_t request_length = BuildRequest(proof, link, request);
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
