// The RTSP server's accept loop, run as a program of its own whose
// descriptors are all taken.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "lomund/test/process.h"
#include "lomund/test/raw_rtsp_client.h"
#include "lomund/test/rtsp_fixtures.h"

namespace lomund::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RtspServerAccept, BacksOffWhileDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer reads a vtable through a pipe of its own: with
  // every descriptor taken it reports a bad object where there is none. The
  // ThreadSanitizer build runs this test.
  GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer's vtable check";
#endif
  const auto program = test::BuildPath("tests/support/rtsp_fixture_server");
  const auto video = test::RtspVideoFixture().string();
  int to_server[2], from_server[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_server, O_CLOEXEC), 0);
  const pid_t server = ::fork();  // this test process has no other thread
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::dup2(to_server[0], 0);
    ::dup2(from_server[1], 1);
    ::execl(program.c_str(), program.c_str(), "--no-audio", "--video", video.c_str(), "--exhaust-descriptors",
            nullptr);
    ::_exit(127);
  }
  ::close(to_server[0]);
  ::close(from_server[1]);
  std::string line;
  char c = 0;
  while (::read(from_server[0], &c, 1) == 1 && c != '\n') line += c;
  ASSERT_TRUE(line.starts_with("port=")) << line;

  test::RawRtspClient pending(static_cast<std::uint16_t>(std::stoi(line.substr(5))));
  std::this_thread::sleep_for(300ms);
  const auto cpu_ticks = [server] {
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i >= 14) ticks += std::stol(field);  // utime, stime
    }
    return ticks;
  };
  const long before = cpu_ticks();
  std::this_thread::sleep_for(1s);
  const long used_ms = (cpu_ticks() - before) * 1000 / ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(used_ms, 250) << "the accept loop kept the CPU busy";

  ::close(to_server[1]);  // ends the server
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 100 && (ended = ::waitpid(server, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  if (ended != server) {
    ::kill(server, SIGKILL);
    ::waitpid(server, &status, 0);
    FAIL() << "the server did not stop";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace lomund::daemon
