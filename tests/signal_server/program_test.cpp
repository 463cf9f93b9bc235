// The lomund-signal-server program: it prints the port it bound, serves the
// signal WebSocket and the page folder, and ends cleanly on SIGINT/SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "lomund/test/process.h"
#include "lomund/test/signal_harness.h"
#include "lomund/test/temp_dir.h"

// posix_spawn is handed this so the server child gets the test's own environment.
extern char** environ;

namespace lomund::signal_server {
namespace {

using namespace std::chrono_literals;

// The program running as a child, its standard output read line by line.
class ServerProcess {
 public:
  // args is taken by value so the program path can be put in front; argv holds pointers into these
  // strings, which must stay alive until posix_spawn returns.
  explicit ServerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), test::BuildPath("tools/signal-server/lomund-signal-server"));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    // The child's standard output becomes the pipe's write end, and the child closes its own copy
    // of the read end.
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  // pid_ is -1 once StopWith has reaped the child, so only a server still running is killed here;
  // waitpid then reaps it so no zombie is left.
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  pid_t pid() const { return pid_; }
  // Returns up to 255 bytes, newline included, or "" at end of file; atoi of "" gives 0, which the
  // callers' ASSERT_GT(port, 0) rejects.
  std::string ReadLine() {
    char line[256] = {};
    if (std::fgets(line, sizeof line, out_) == nullptr) return "";
    return std::string(line);
  }
  // Sends a signal and returns the exit status, or -1 when it did not end in 5 s.
  int StopWith(int signal) {
    ::kill(pid_, signal);
    // 500 polls of 10 ms give the 5 s limit.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A normal exit gives its code; death by a signal gives 128 plus the signal number, so a
        // server killed by SIGTERM (15) yields 143 and fails the callers' check for 0. Clearing
        // pid_ keeps the destructor from signalling an id already reaped.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    // pid_ is kept, so the destructor still kills and reaps the server.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// One HTTP/1.1 GET on 127.0.0.1, the whole response as text.
std::string HttpGet(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection gives "", which fails every starts_with check the callers make.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  // Reads until the server closes the connection or recv fails, so the server must close after
  // answering or this blocks.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, got);
  ::close(fd);
  return response;
}

TEST(SignalServerProgram, ServesAndEndsOnSignals) {
  test::RequireTestNamespace();
  test::TempDir dir;
  std::filesystem::create_directory(dir / "page");
  test::WriteFile(dir / "page" / "viewer.html", "<p>viewer</p>");
  // secret.txt sits beside the page folder, so a path that climbs out of it would reach this file.
  test::WriteFile(dir / "secret.txt", "outside the page folder");

  // Each signal gets a fresh server, since the one before ends inside the loop.
  for (const int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop_signal);
    // Port 0 lets the kernel choose a free port, which the program prints as its first line.
    ServerProcess server({"--listen", "127.0.0.1:0", "--grace-ms", "0", "--page", (dir / "page").string()});
    const int port = std::atoi(server.ReadLine().c_str());
    ASSERT_GT(port, 0);

    test::RawSignalSocket host;
    ASSERT_TRUE(host.Open("ws://127.0.0.1:" + std::to_string(port) + "/signal"));
    host.Send({{"type", "host"}, {"token", "T"}, {"secret", "S"}});
    EXPECT_EQ(host.Next(), nlohmann::json({{"type", "hosting"}}));

    // The query string must not stop the file from being found.
    const std::string page = HttpGet(port, "/viewer.html?token=T");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
    EXPECT_TRUE(page.ends_with("<p>viewer</p>")) << page;
    // Raw and percent-encoded parent steps, the bare root and an absent file must each give 404.
    for (const char* outside : {"/../secret.txt", "/%2e%2e/secret.txt", "/", "/missing.html"}) {
      EXPECT_TRUE(HttpGet(port, outside).starts_with("HTTP/1.1 404")) << outside;
    }

    EXPECT_EQ(server.StopWith(stop_signal), 0);
    // The host's WebSocket must be closed by the server as it shuts down.
    EXPECT_TRUE(host.WaitClosed());
  }
}

// A plain TCP connection to 127.0.0.1 that says nothing.
int ConnectSilently(int port) {
  // SOCK_CLOEXEC keeps these sockets out of any child the test spawns later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect can succeed even when the server has no descriptor left to accept with, since the
  // kernel completes the handshake into the listen backlog.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// User and system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  // The process name in parentheses may hold spaces or ')', so parsing starts after the last ')';
  // the +2 skips ") ". The first field read is then field 3, the state, and fields 14 and 15, user
  // and system time, are summed.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // i is the field number: it runs 3, 4, ... and the loop stops after field 15.
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return ticks;
}

TEST(SignalServerProgram, OutOfDescriptorsItWaitsAndServesAgainOnceSomeAreFree) {
  test::RequireTestNamespace();
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer reads a vtable through a pipe of its own: with
  // every descriptor taken it reports a bad object where there is none. The
  // ThreadSanitizer build runs this test.
  GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer's vtable check";
#endif
  ServerProcess server({"--listen", "127.0.0.1:0"});
  const int port = std::atoi(server.ReadLine().c_str());
  ASSERT_GT(port, 0);
  // Room for two more connections than the server holds open now.
  const auto open_now = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"),
                                      std::filesystem::directory_iterator());
  // Soft and hard limit are both the current count plus two; for example 9 open descriptors give a
  // limit of 11.
  const rlimit limit{static_cast<rlim_t>(open_now + 2), static_cast<rlim_t>(open_now + 2)};
  // prlimit changes the limit of the server that is already running.
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<int> silent;
  // Six connections exceed the two free descriptors, so the server runs out while more connections
  // wait in its backlog.
  for (int i = 0; i < 6; ++i) silent.push_back(ConnectSilently(port));
  std::this_thread::sleep_for(300ms);
  const long before = CpuTicks(server.pid());
  std::this_thread::sleep_for(1s);
  // Ticks become milliseconds: 10 ticks at 100 ticks per second give 100 ms. A loop retrying
  // accept without a pause would use close to the whole 1000 ms.
  const long used_ms = (CpuTicks(server.pid()) - before) * 1000 / ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(used_ms, 250) << "the accept loop kept the CPU busy";

  // Closing the silent clients lets the server close its ends and get descriptors back.
  for (const int fd : silent) ::close(fd);
  std::string answer;
  // Up to 100 tries 100 ms apart, about 10 s, for the server to accept again.
  for (int attempt = 0; attempt < 100 && !answer.starts_with("HTTP/1.1 404"); ++attempt) {
    answer = HttpGet(port, "/missing.html");
    if (!answer.starts_with("HTTP/1.1 404")) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
}

TEST(SignalServerProgram, BadOptionsAreRefused) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--listen", "nowhere"}, {"--grace-ms", "-5"}, {"--tls-cert", "only.pem"}, {"--bogus"}}) {
    std::vector<std::string> argv = {test::BuildPath("tools/signal-server/lomund-signal-server")};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = test::RunProcess(argv);
    // Each of these argument sets must make the program exit with code 2; args[0] names the
    // failing case.
    EXPECT_EQ(result.exit_code, 2) << args[0];
  }
}

}  // namespace
}  // namespace lomund::signal_server
