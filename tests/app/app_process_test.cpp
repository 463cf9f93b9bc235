// lomund-ui as a program on the run's Xvfb: single instance, a failed start,
// quitting from the notification area, and where it finds its stub.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "lomund/test/app_launcher.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/wait.h"

namespace lomund::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::AppLauncher;
using test::AppOptions;

bool LomundWindowViewable() {
  const test::ProcessResult found =
      test::RunProcess({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Lomund$"});
  return found.exit_code == 0 && !found.out.empty();
}

// The windows of a process that are mapped now, as xdotool names them.
std::set<std::string> VisibleWindowsOf(pid_t pid) {
  const test::ProcessResult found =
      test::RunProcess({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
  std::set<std::string> windows;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) windows.insert(line);
  return windows;
}

struct WindowSize {
  std::string window;
  int width = 0;
  int height = 0;
};

WindowSize SizeOf(const std::string& window) {
  const std::string geometry = test::RunProcess({"/usr/bin/xdotool", "getwindowgeometry", window}).out;
  std::smatch size;
  if (!std::regex_search(geometry, size, std::regex(R"(Geometry: (\d+)x(\d+))"))) return {window};
  return {window, std::stoi(size[1]), std::stoi(size[2])};
}

// A listening socket on a free port of 127.0.0.1, which lomund-ui then
// cannot have.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Bringing a hidden window back is covered in-process (ShowRequestTest): an
// unmap from outside leaves Qt believing the window is shown.
TEST(AppProcessTest, SecondStartExitsAndTheFirstKeepsRunning) {
  AppLauncher app;
  app.Start();
  ASSERT_TRUE(app.WaitUntilServing(60s));
  ASSERT_TRUE(test::WaitUntil([] { return LomundWindowViewable(); }, 10s));

  const auto start = std::chrono::steady_clock::now();
  const test::ProcessResult second = app.Run(30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // Mostly the sanitizer run-time loading the program; report, not judge.
  std::printf("second start took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(LomundWindowViewable());
  EXPECT_FALSE(app.WaitForExit(0ms).has_value());
}

TEST(AppProcessTest, AfterAKillTheNextStartRuns) {
  AppLauncher app;
  app.Start();
  ASSERT_TRUE(app.WaitUntilServing(60s));
  ::kill(app.pid(), SIGKILL);
  ASSERT_EQ(app.WaitForExit(10s), -1);
  fs::remove(app.ShowSocket());

  app.Start();
  EXPECT_TRUE(app.WaitUntilServing(60s));
  // Really running, not gone as a second instance would be.
  EXPECT_FALSE(app.WaitForExit(1s).has_value());
}

TEST(AppProcessTest, TakenPortFailsTheStartAndLeavesVRChatAlone) {
  std::optional<HeldPort> held(std::in_place);
  ASSERT_NE(held->port(), 0);

  AppOptions options;
  options.rtsp_port = held->port();
  options.install_stub = true;
  AppLauncher app(options);
  app.tools().PutResolver(app.tools().Live());
  const auto before = test::TreeListing(app.tools().prefix());

  app.Start();
  // Return on the box once it has focus (a key sent to a window that is not
  // ready yet is lost), until the program has gone.
  std::optional<int> code;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!(code = app.WaitForExit(500ms)) && std::chrono::steady_clock::now() < deadline) {
    test::ProcessOptions quick;
    quick.timeout = 5s;
    const std::vector<std::string> focus = {"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                                            "^Lomund couldn't start$", "windowfocus", "--sync"};
    if (test::RunProcess(focus, quick).exit_code == 0) test::RunProcess({"/usr/bin/xdotool", "key", "Return"}, quick);
  }
  held.reset();
  EXPECT_EQ(code, 1);
  // The box says it in the program's words; the log keeps the technical line.
  EXPECT_NE(test::ReadFile(app.LogFile())
                .find("could not start: src/rtsp_server.cpp:"),
            std::string::npos);
  EXPECT_NE(test::ReadFile(app.LogFile()).find("rtsp: could not bind 127.0.0.1:" + std::to_string(options.rtsp_port) +
                                               " (98)"),
            std::string::npos);
  // In the user's state folder, for the user alone.
  struct stat status {};
  ASSERT_EQ(::stat(app.LogFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(app.LogFile().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(test::TreeListing(app.tools().prefix()), before);
}

// "--help" and "--version" are answered before anything that could fail or
// wait: here the port is taken, which would otherwise bring up the box.
TEST(AppProcessTest, HelpAndVersionAnswerBeforeAnythingElse) {
  const HeldPort held;
  ASSERT_NE(held.port(), 0);
  AppOptions options;
  options.rtsp_port = held.port();
  for (const char* question : {"--help", "--version"}) {
    SCOPED_TRACE(question);
    AppOptions asking = options;
    asking.arguments = {question};
    const test::ProcessResult answer = AppLauncher(asking).Run(60s);
    EXPECT_EQ(answer.exit_code, 0) << answer.err;
    if (std::string(question) == "--help") {
      EXPECT_TRUE(answer.out.starts_with("Usage: lomund-ui [option...]\n")) << answer.out;
      for (const char* option : {"--signal URL", "--rtsp-port N", "--pipe NAME", "--no-stub", "--debug-log",
                                 "--update-url URL", "--restore-vrchat", "--version"}) {
        EXPECT_NE(answer.out.find(option), std::string::npos) << option;
      }
    } else {
      EXPECT_EQ(answer.out, "lomund-ui 0.1.3\n");
    }
  }
}

// A value the program cannot take ends it at once with one line on standard
// error and exit code 2; it never listens anywhere.
TEST(AppProcessTest, ABadPortValueIsRefusedWithExitCodeTwo) {
  for (const char* value : {"abc", "65536", "80x"}) {
    SCOPED_TRACE(value);
    AppOptions options;
    options.arguments = {"--rtsp-port", value};
    AppLauncher app(options);
    const test::ProcessResult result = app.Run(60s);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "lomund-ui: --rtsp-port takes a port number from 0 to 65535, not \"" + std::string(value) +
                              "\"\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(app.ShowSocket()));
  }
}

// Two sessions with runtime folders of their own each run the default
// instance, and each serves the default pipe in its own folder.
TEST(AppProcessTest, TheDefaultPipeLivesInTheSessionsRuntimeFolder) {
  AppOptions options;
  options.default_pipe = true;
  AppLauncher first(options);
  AppLauncher second(options);
  first.Start();
  second.Start();
  for (AppLauncher* app : {&first, &second}) {
    ASSERT_TRUE(app->WaitUntilServing(60s));
    EXPECT_EQ(test::AskResolve(app->PipeSocket(), "https://video.example/v"), "PASS") << app->PipeSocket();
    EXPECT_FALSE(app->WaitForExit(0ms).has_value());
  }
}

// Starts the program over a fake VRChat resolver and waits until the stub has
// taken its place; *resolver gets the resolver's bytes.
void StartWithTheStubInstalled(AppLauncher& app, std::string* resolver) {
  *resolver = app.tools().PutResolver(app.tools().Live());
  app.Start();
  ASSERT_TRUE(app.WaitUntilServing(60s));
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(app.tools().State()); }, 30s));
  ASSERT_FALSE(test::ReadFile(app.tools().Live()) == *resolver);
}

// The program ends by itself with 0, VRChat's resolver back byte for byte.
void ExpectAQuitThatPutTheResolverBack(AppLauncher& app, const std::string& resolver) {
  EXPECT_EQ(app.WaitForExit(60s), 0) << test::ReadFile(app.LogFile());
  EXPECT_TRUE(test::ReadFile(app.tools().Live()) == resolver) << "yt-dlp.exe is not byte-identical";
  EXPECT_FALSE(fs::exists(app.tools().State()));
  EXPECT_FALSE(fs::exists(app.tools().Config()));
}

AppOptions WithTheStub() {
  AppOptions options;
  options.install_stub = true;
  options.env["LOMUND_LOG"] = "info";
  return options;
}

// A logout (SIGTERM), Ctrl+C (SIGINT) or a closed terminal (SIGHUP) ends the
// program as "Quit Lomund" does: exit code 0 and VRChat's resolver back.
TEST(AppProcessTest, TermIntAndHupQuitAndPutTheResolverBack) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    AppLauncher app(WithTheStub());
    std::string resolver;
    ASSERT_NO_FATAL_FAILURE(StartWithTheStubInstalled(app, &resolver));
    ::kill(app.pid(), signal_number);
    ExpectAQuitThatPutTheResolverBack(app, resolver);
  }
}

// With a notification area (the helper program docks the icon), "Quit Lomund"
// in the icon's menu ends the program with 0 and VRChat's resolver is back.
TEST(AppProcessTest, TrayQuitExitsAndPutsTheResolverBack) {
  test::HelperProcess tray = test::HelperProcess::Helper({"--tray", "--size", "120x22", "--at", "1700,1040"});
  const std::uint32_t tray_window = tray.window();
  AppLauncher app(WithTheStub());
  std::string resolver;
  ASSERT_NO_FATAL_FAILURE(StartWithTheStubInstalled(app, &resolver));

  // The icon sits at the tray window's top left once docked; its menu is the
  // tallest window that comes up (a tool tip may come too).
  const std::vector<std::string> tree = {"/usr/bin/xwininfo", "-children", "-id", std::to_string(tray_window)};
  ASSERT_TRUE(test::WaitUntil([&] { return test::RunProcess(tree).out.find("1 child") != std::string::npos; }, 30s))
      << "the icon was not docked";
  const auto before = VisibleWindowsOf(app.pid());
  std::optional<WindowSize> menu;
  for (int attempt = 0; attempt < 3 && !(menu && menu->height > 100); ++attempt) {
    test::RunProcess(
        {"/usr/bin/xdotool", "mousemove", "--window", std::to_string(tray_window), "11", "11", "click", "3"});
    test::WaitUntil(
        [&] {
          std::this_thread::sleep_for(100ms);
          for (const std::string& window : VisibleWindowsOf(app.pid())) {
            if (before.contains(window)) continue;
            const WindowSize size = SizeOf(window);
            if (!menu || size.height > menu->height) menu = size;
          }
          return menu && menu->height > 100;
        },
        10s);
  }
  ASSERT_TRUE(menu && menu->height > 100)
      << "the icon's menu did not open\n" << test::RunProcess({"/usr/bin/xwininfo", "-root", "-tree"}).out
      << test::RunProcess({"/usr/bin/ffmpeg", "-y", "-loglevel", "error", "-f", "x11grab", "-i", std::getenv("DISPLAY"),
                           "-frames:v", "1", test::BuildPath("tray_menu_failure.png")}).err;
  // "Quit Lomund" is its last entry.
  test::RunProcess({"/usr/bin/xdotool", "mousemove", "--window", menu->window, std::to_string(menu->width / 3),
                    std::to_string(menu->height - 12), "click", "1"});
  ExpectAQuitThatPutTheResolverBack(app, resolver);
}

// lomund-ui copied into bin/ of a tree of its own, with the build's
// lomund-stub.exe at `stub` in that tree (nowhere when empty).
fs::path ProgramInTree(const test::TempDir& tree, const std::string& stub) {
  fs::create_directories(tree / "bin");
  const fs::path program = tree / "bin/lomund-ui";
  fs::copy_file(test::BuildPath("apps/lomund-ui/lomund-ui"), program);
  if (!stub.empty()) {
    fs::create_directories((tree / stub).parent_path());
    fs::copy_file(test::BuildPath("apps/lomund-ui/lomund-stub.exe"), tree / stub);
  }
  return program;
}

// Laid out as installed, the program takes the stub from its private folder.
TEST(AppProcessTest, AnInstalledTreeInstallsTheStubFromItsPrivateFolder) {
  const test::TempDir tree;
  AppOptions options = WithTheStub();
  options.program = ProgramInTree(tree, "lib/lomund/lomund-stub.exe");
  AppLauncher app(options);
  std::string resolver;
  ASSERT_NO_FATAL_FAILURE(StartWithTheStubInstalled(app, &resolver));
  EXPECT_TRUE(test::ReadFile(app.tools().Live()) == test::ReadFile(tree / "lib/lomund/lomund-stub.exe"));
  ::kill(app.pid(), SIGTERM);
  ExpectAQuitThatPutTheResolverBack(app, resolver);
}

// Without a stub anywhere the install fails as any failed install does: the
// program runs on, serves the resolve pipe and leaves VRChat's folder alone.
TEST(AppProcessTest, WithoutItsStubTheProgramRunsOnWithoutInstalling) {
  const test::TempDir tree;
  AppOptions options = WithTheStub();
  options.program = ProgramInTree(tree, "");
  AppLauncher app(options);
  app.tools().PutResolver(app.tools().Live());
  const auto before = test::TreeListing(app.tools().prefix());
  app.Start();
  ASSERT_TRUE(app.WaitUntilServing(60s));
  EXPECT_TRUE(app.WaitForLog("stub install failed: ", 10s)) << test::ReadFile(app.LogFile());
  const std::string missing = "the stub binary was not found at " + (tree / "bin/lomund-stub.exe").string();
  EXPECT_NE(test::ReadFile(app.LogFile()).find(missing), std::string::npos);
  EXPECT_EQ(app.Resolve("https://example.com/video"), "PASS");
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.WaitForExit(60s), 0) << test::ReadFile(app.LogFile());
  EXPECT_EQ(test::TreeListing(app.tools().prefix()), before);
}

}  // namespace
}  // namespace lomund::ui
