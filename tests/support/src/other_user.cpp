/*
 * Forks a child that runs as kOtherUser, which needs root, to act as a squatter, holder or leaver
 * on a loopback port, and reads what it reports through a pipe. A holder writes one outcome byte
 * per request it sent, then kReady once set up. A squatter writes kReady and then everything its
 * callers send. WaitUntilReady collects outcome bytes until kReady, ReportUntilEnd drains the
 * rest, and the destructor kills and reaps the child.
 */
#include "lomund/test/other_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lomund/test/loopback_address.h"

namespace lomund::test {
namespace {

// How long a squatter serves before it ends on its own.
constexpr int kSquatterLifeMs = 5000;
constexpr int kWordWaitMs = 5000;
constexpr char kReady = 'L';

void WriteAll(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    // Stops on an error or a zero-byte write, so the report is best effort.
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

// The children run only system calls: they are forks of a threaded process.
int Squat(std::uint16_t port, int report) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = LoopbackAddress(port);
  // Exit codes 10 to 14 tell the parent which step failed in the child: bind, listen, connect,
  // privilege drop or an unknown role.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 10;
  if (::listen(listener, 16) != 0) return 11;
  WriteAll(report, &kReady, 1);
  static constexpr char kAnswer[] = "OK rtspt://127.0.0.1:9/squatted\n";
  pollfd waiting{listener, POLLIN, 0};
  // Serves until no new caller arrives for kSquatterLifeMs. Each caller is read until it closes or
  // stays silent for a second.
  while (::poll(&waiting, 1, kSquatterLifeMs) > 0) {
    const int caller = ::accept(listener, nullptr, nullptr);
    if (caller < 0) continue;
    pollfd reading{caller, POLLIN, 0};
    char bytes[8192];
    ssize_t got = 0;
    while (::poll(&reading, 1, 1000) > 0 && (got = ::read(caller, bytes, sizeof bytes)) > 0) {
      WriteAll(report, bytes, static_cast<std::size_t>(got));
      for (ssize_t i = 0; i < got; ++i) {
        // Answers once per newline received, so a caller that sends two lines gets two answer
        // lines.
        if (bytes[i] == '\n') ::send(caller, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      }
    }
    ::close(caller);
  }
  return 0;
}

// 'A', 'C' or 'T' for a connection that sent the request.
char Outcome(int fd, const std::string& request) {
  pollfd waiting{fd, POLLOUT, 0};
  // T when the connection does not become writable or no reply arrives within kWordWaitMs. C when
  // the send is short or the peer closes. A once at least one byte is waiting to be read, which
  // MSG_PEEK leaves unread.
  if (::poll(&waiting, 1, kWordWaitMs) <= 0) return 'T';
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the child.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 'C';
  waiting.events = POLLIN;
  if (::poll(&waiting, 1, kWordWaitMs) <= 0) return 'T';
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK) > 0 ? 'A' : 'C';
}

int Hold(std::uint16_t port, int connections, const std::string& request, int report) {
  const sockaddr_in address = LoopbackAddress(port);
  for (int i = 0; i < connections; ++i) {
    // Not waiting for the connection unless there is a request: a full queue
    // must not stop the rest.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      return 12;
    }
    if (!request.empty()) {
      const char outcome = Outcome(fd, request);
      WriteAll(report, &outcome, 1);
    }
  }
  WriteAll(report, &kReady, 1);
  // The sockets are never closed, so the connections stay open until the destructor kills the
  // child.
  for (;;) ::pause();
}

int Leave(std::uint16_t port, int connections, int report) {
  const sockaddr_in address = LoopbackAddress(port);
  for (int i = 0; i < connections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Makes a blocking connect and then closes at once, so each connection is ended by this user.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 12;
    ::close(fd);
  }
  WriteAll(report, &kReady, 1);
  for (;;) ::pause();
}

int Act(OtherUserRole role, std::uint16_t port, int connections, const std::string& request, int report) {
  switch (role) {
    case OtherUserRole::Squatter: return Squat(port, report);
    case OtherUserRole::Holder: return Hold(port, connections, request, report);
    case OtherUserRole::Leaver: return Leave(port, connections, report);
  }
  return 14;
}

}  // namespace

bool CanActAsOtherUser() { return ::geteuid() == 0; }

OtherUserProcess::OtherUserProcess(OtherUserRole role, std::uint16_t port, int connections,
                                   const std::string& request) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  // In the child, the group is dropped before the user, because once root is given up the group
  // can no longer be changed. _exit then skips the atexit handlers and stdio buffers copied from
  // the parent.
  if (pid_ == 0) {
    ::close(ends[0]);
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(13);
    }
    ::_exit(Act(role, port, connections, request, ends[1]));
  }
  ::close(ends[1]);
  // With the parent's copy of the write end closed, reads see end of file once the child exits.
  report_ = ends[0];
}

OtherUserProcess::~OtherUserProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (report_ >= 0) ::close(report_);
}

bool OtherUserProcess::WaitUntilReady(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{report_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    char byte = 0;
    // A read of zero bytes means the child ended before it got ready.
    if (::read(report_, &byte, 1) != 1) return false;
    if (byte == kReady) return true;
    // For a holder with three connections, the bytes A, A, T and then kReady leave outcomes_ as
    // AAT and return true.
    outcomes_ += byte;
  }
  return false;
}

std::string OtherUserProcess::ReportUntilEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{report_, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    char bytes[4096];
    const ssize_t got = ::read(report_, bytes, sizeof bytes);
    if (got <= 0) break;
    text.append(bytes, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace lomund::test
