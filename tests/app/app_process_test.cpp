// lomund-ui as a program on the run's Xvfb: single instance and a failed start.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "lomund/test/helper_process.h"
#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/wait.h"
#include "lomund/ui/single_instance.h"

namespace lomund::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Folders of its own for each test, no STUN, no signal server, no stub, and
// the pipe and port given on the command line.
class AppProcessTest : public testing::Test {
 protected:
  AppProcessTest() {
    for (const char* folder : {"config/Lomund", "data", "runtime", "tmp", "prefix"}) fs::create_directories(dir_ / folder);
    test::WriteFile(dir_ / "config/Lomund/Lomund.conf", "[network]\nstun=none\n");
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ::setenv("LOMUND_VRCHAT_PREFIX", (dir_ / "prefix").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // No session bus: libdbus would otherwise try to start one for the display.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }

  std::vector<std::string> Command(const std::string& port) const {
    return {test::BuildPath("apps/lomund-ui/lomund-ui"), "--pipe", pipe_, "--rtsp-port", port, "--signal", "", "--no-stub"};
  }

  fs::path LogFile(std::uint16_t port) const {
    return fs::path(test::BuildPath("apps/lomund-ui")) / ("lomund-ui-" + MakeInstanceKey(port, pipe_) + ".log");
  }

  fs::path ShowSocket(std::uint16_t port) const {
    return dir_ / "runtime/lomund" / ("Lomund.ShowExistingWindow." + MakeInstanceKey(port, pipe_) + ".sock");
  }

  static bool LomundWindowViewable() {
    const test::ProcessResult found = test::RunProcess({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Lomund$"});
    return found.exit_code == 0 && !found.out.empty();
  }

  test::TempDir dir_;
  std::string pipe_ = (dir_ / "runtime/pipe").string();
};

// Bringing a hidden window back is covered in-process (ShowRequestTest): an
// unmap from outside leaves Qt believing the window is shown.
TEST_F(AppProcessTest, SecondStartExitsAndTheFirstKeepsRunning) {
  test::HelperProcess first(Command("0"), false);
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(ShowSocket(0)); }, 60s));
  ASSERT_TRUE(test::WaitUntil([] { return LomundWindowViewable(); }, 10s));

  const auto start = std::chrono::steady_clock::now();
  const test::ProcessResult second = test::RunProcess(Command("0"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // Mostly the sanitizer run-time loading the program; report, not judge.
  std::printf("second start took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(LomundWindowViewable());
  EXPECT_EQ(::kill(first.pid(), 0), 0);
  ::kill(first.pid(), SIGKILL);
}

TEST_F(AppProcessTest, AfterAKillTheNextStartRuns) {
  {
    test::HelperProcess first(Command("0"), false);
    ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(ShowSocket(0)); }, 60s));
    ::kill(first.pid(), SIGKILL);
  }
  fs::remove(ShowSocket(0));
  test::HelperProcess next(Command("0"), false);
  EXPECT_TRUE(test::WaitUntil([&] { return fs::exists(ShowSocket(0)); }, 60s));
  ::kill(next.pid(), SIGKILL);
}

TEST_F(AppProcessTest, TakenPortFailsTheStart) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t size = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::uint16_t port = ntohs(address.sin_port);

  test::ProcessOptions slow;
  slow.timeout = 60s;
  std::thread dismiss([&slow] {
    test::RunProcess({"/usr/bin/xdotool", "search", "--sync", "--name", "Lomund couldn't start", "key", "Return"}, slow);
  });
  const test::ProcessResult run = test::RunProcess(Command(std::to_string(port)), slow);
  dismiss.join();
  ::close(listener);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("could not start: "), std::string::npos) << run.err;
  EXPECT_NE(test::ReadFile(LogFile(port)).find("could not start: "), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "prefix"));
}

}  // namespace
}  // namespace lomund::ui
