/*
 * Runs a real DaemonHost against a temporary tools tree and a pipe in a temporary folder, and
 * checks what Start, RESOLVE requests on the pipe and Stop do to that tree. Share links are
 * answered with a local rtspt address whose port is then probed with ffprobe, and other links get
 * PASS. Stub installation is tested on the way in (under Wine when a prefix exists) and on the way
 * out. The failure cases are a busy port, a network without free ports, a file size limit and a
 * host killed while its stub is installed.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "executable_directory.h"
#include "lomund/platform/pipe/local_pipe.h"
#include "lomund/test/background_process.h"
#include "lomund/test/ffmpeg.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/vrchat_tools.h"
#include "lomund/test/wine_rig.h"
#include "lomund/ui/daemon_host.h"

namespace {

namespace fs = std::filesystem;
using lomund::test::ReadFile;
using lomund::ui::DaemonHost;
using lomund::ui::DaemonHostConfig;
using namespace std::chrono_literals;

// Every request uses this share code, and AnsweredPort accepts only answers that carry exactly
// this code.
constexpr char kCode[] = "ABCDEFGH2345";

// Built from a default config's shareLinkPrefix, so the links follow whatever prefix the host uses
// by default.
std::string ShareLink() { return "https://" + DaemonHostConfig{}.shareLinkPrefix + kCode; }

// Each entry in /proc/self/task is one thread of this process, which lets a test check that a
// failed Start leaves no thread behind.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// One request on a fresh connection to the pipe; the whole answer.
std::string Ask(const std::string& socket_path, const std::string& request) {
  int error = 0;
  const int fd = lomund::platform::pipe::ConnectPipe(socket_path.c_str(), 1000, &error);
  // A failed connect becomes a "connect failed <errno>" answer rather than a test failure, so
  // callers can assert on a pipe that no longer exists.
  if (fd < 0) return "connect failed " + std::to_string(error);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[512];
  // Reads until recv returns 0 or fails. The answer is therefore complete only because the host
  // closes the connection after replying; a host that kept it open would block here.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return answer;
}

// The port of an "OK rtspt://127.0.0.1:<port>/s/<code>" answer; 0 when it is
// not one for kCode.
int AnsweredPort(const std::string& answer) {
  std::smatch match;
  // regex_match must cover the whole answer. Trailing text, a missing newline or another code
  // gives 0. An answer naming port 40123, then "/s/", kCode and a newline, gives 40123.
  static const std::regex kAnswer(std::string(R"(OK rtspt://127\.0\.0\.1:(\d+)/s/)") + kCode + "\n");
  return std::regex_match(answer, match, kAnswer) ? std::stoi(match[1]) : 0;
}

// Binds a TCP socket to 127.0.0.1:port and listens; -1 when it cannot.
int ListenOnLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // With port 0 the kernel picks from the local port range, which is how InNetworkWithoutFreePorts
  // shows that no free port is left.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs `body` on a thread of a network of its own whose loopback is up but
// whose only port for binding to port 0 is taken, so that nothing there can
// listen on a free port. Sockets made and threads started by `body` stay in
// that network; the test's other threads do not.
void InNetworkWithoutFreePorts(const std::function<void()>& body) {
  // unshare acts only on the calling thread, hence the new thread. It is joined before returning,
  // so the captured body stays valid. A failing ASSERT returns from this lambda only and skips
  // body, but the test is still marked failed.
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Loopback starts down in a new network namespace, so its flags are read and written back with
    // IFF_UP set.
    ASSERT_EQ(::ioctl(control, SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(control, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
    ::close(control);
    {
      // Written inside the new namespace, this range holds the single port 40000, which the holder
      // then takes.
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      range << "40000 40000\n";
      ASSERT_TRUE(range.flush());
    }
    const int holder = ListenOnLoopback(40000);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ListenOnLoopback(0), -1) << "a free port was still found";
    body();
    ::close(holder);
  }).join();
}

// Files may carry the pipe's token, so they are made owner-only.
mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  // Keeps only the rwx bits. A 0600 config gives 0600, and an owner-executable file has 0100 set.
  return status.st_mode & 0777;
}

class DaemonHostTest : public ::testing::Test {
 protected:
  // Points the host's stub install at the fixture's own prefix; TearDown removes the variable
  // again.
  void SetUp() override { ::setenv("LOMUND_VRCHAT_PREFIX", tools_.prefix().c_str(), 1); }
  void TearDown() override { ::unsetenv("LOMUND_VRCHAT_PREFIX"); }

  DaemonHostConfig Config(bool stub) const {
    DaemonHostConfig config;
    config.rtspPort = 0;
    config.pipeName = pipe_;
    // Nothing listens there: a watch's join only retries.
    config.signalUrl = "ws://127.0.0.1:" + std::to_string(closed_port_) + "/signal";
    config.installStub = stub;
    return config;
  }
  std::string WindowsStubBytes() const {
    return ReadFile(lomund::ui::ExecutableDirectory() / lomund::kStubFileName);
  }

  lomund::test::VRChatTools tools_;
  lomund::test::TempDir pipe_dir_;
  std::string pipe_ = (pipe_dir_ / "resolve").string();
  std::uint16_t closed_port_ = lomund::test::FreePort("127.0.0.1");
};

// Without the stub the Tools folder stays empty. The answer names the port the RTSP server really
// bound; rtspPort is 0, so that port is not 8554. Asking again for the same code returns the same
// answer and reuses the one watch, while a non-share link gets PASS and makes no watch.
TEST_F(DaemonHostTest, ShareLinkResolvesToThePortReallyServedAndPlaysTheHoldingCard) {
  DaemonHost host(Config(false));
  host.Start();
  EXPECT_FALSE(host.stub_active());
  EXPECT_EQ(tools_.Listing().size(), 0u);

  const std::string answer = Ask(pipe_, "RESOLVE " + ShareLink() + "\n");
  const int port = AnsweredPort(answer);
  ASSERT_NE(port, 0) << answer;
  EXPECT_NE(port, 8554);
  EXPECT_EQ(host.viewing().Count(), 1u);
  EXPECT_EQ(Ask(pipe_, "RESOLVE https://video.example/watch?v=1\n"), "PASS\n");
  EXPECT_EQ(Ask(pipe_, "RESOLVE " + ShareLink() + "\n"), answer);
  EXPECT_EQ(host.viewing().Count(), 1u);

  // ffmpeg knows no rtspt://; the same address over RTSP with TCP. A watch
  // made while the holding clip was still being built plays no card, so the
  // watch is made again until the clip is there.
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/s/" + kCode;
  lomund::test::ProcessResult probe;
  // Makes up to 60 attempts of at most 30 s each. After a failed probe, StopAll drops the watch
  // and the same RESOLVE makes it again; the answer must still name the same port.
  for (int attempt = 0; attempt < 60; ++attempt) {
    probe = lomund::test::RunFfprobe({"-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                      "stream=codec_name,width,height,sample_rate,channels", "-of", "compact=p=0",
                                      url},
                                     30s);
    if (probe.exit_code == 0) break;
    host.viewing().StopAll();
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(Ask(pipe_, "RESOLVE " + ShareLink() + "\n"), answer);
  }
  EXPECT_NE(probe.out.find("codec_name=h264|width=1280|height=720"), std::string::npos) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("codec_name=aac"), std::string::npos) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("sample_rate=48000|channels=2"), std::string::npos) << probe.out;

  // After Stop the watch is gone and the pipe refuses connections. rfind at position 0 checks that
  // the answer starts with "connect failed".
  host.Stop();
  EXPECT_EQ(host.viewing().Count(), 0u);
  EXPECT_NE(Ask(pipe_, "RESOLVE " + ShareLink() + "\n").rfind("connect failed", 0), std::string::npos);
}

TEST_F(DaemonHostTest, InstalledStubAnswersUnderWineAndStopPutsTheResolverBack) {
  const std::string resolver = tools_.PutResolver(tools_.Live());
  {
    DaemonHost host(Config(true));
    host.Start();
    ASSERT_TRUE(host.stub_active());
    // Start replaces the live file with the stub kept next to the test binary and keeps the
    // original as the preserved copy. The stub's config has CRLF lines, is owner-only and names a
    // TCP pipe, and the stub is executable by its owner.
    EXPECT_TRUE(ReadFile(tools_.Live()) == WindowsStubBytes());
    EXPECT_TRUE(ReadFile(tools_.Preserved()) == resolver);
    const std::string config = ReadFile(tools_.Config());
    EXPECT_NE(config.find("\r\npipe=tcp://127.0.0.1:"), std::string::npos) << config;
    EXPECT_EQ(ModeOf(tools_.Config()), 0600u);
    EXPECT_NE(ModeOf(tools_.Live()) & 0100, 0u);

    if (lomund::test::HaveWinePrefix()) {
      // Making a code's first watch may outlast the stub's 150 ms on a loaded
      // machine (see the benchmark); this one is made first.
      ASSERT_NE(AnsweredPort(Ask(pipe_, "RESOLVE " + ShareLink() + "\n")), 0);
      const lomund::test::WineTools caller;
      // The stub prints only the resolved URL and a newline, so "OK " is added before matching it
      // as a pipe answer. The exit code is compared as text.
      const lomund::test::CallerResult result = caller.Call(
          "\"" + lomund::test::WindowsPath(tools_.Live()) + "\" --no-check-certificate --get-url \"" + ShareLink() + "\"");
      EXPECT_EQ(result.exit_code, "0") << result.err << ReadFile(tools_.StubLog());
      EXPECT_NE(AnsweredPort("OK " + result.out), 0) << result.out;
    } else {
      ADD_FAILURE() << "no Wine prefix: run the tests through scripts/test";
    }
    host.Stop();
    EXPECT_FALSE(host.stub_active());
  }
  // The stub's own log stays for restore mode to remove.
  const auto listing = tools_.Listing();
  // After Stop there are three entries: the live file holds the resolver again, the preserved copy
  // remains, and the stub's log is the third.
  EXPECT_EQ(listing.size(), 3u);
  EXPECT_TRUE(listing.contains("lomund-stub.log"));
  EXPECT_TRUE(ReadFile(tools_.Live()) == resolver);
  EXPECT_TRUE(ReadFile(tools_.Preserved()) == resolver);
}

TEST_F(DaemonHostTest, UnusableLiveFileLeavesTheHostRunningWithoutStub) {
  // A 2 MiB sparse live file is taken for neither a stub nor a resolver. Start logs the reason
  // once, changes nothing in the folder and still serves the pipe.
  lomund::test::VRChatTools::PutSparse(tools_.Live(), "a download", 2 * lomund::test::kMiB);
  const auto before = tools_.Listing();
  lomund::test::LogCapture log;
  DaemonHost host(Config(true));
  host.Start();
  EXPECT_FALSE(host.stub_active());
  EXPECT_EQ(log.Count("stub install failed: "), 1) << log.text();
  EXPECT_EQ(log.Count("yt-dlp.exe is 2097152 bytes, which is neither a stub nor a plausible resolver"), 1);
  EXPECT_EQ(tools_.Listing(), before);
  EXPECT_EQ(Ask(pipe_, "RESOLVE https://video.example/\n"), "PASS\n");
}

// The stub under Wine can only ask over TCP; a configuration naming a pipe
// that does not listen would look installed and resolve nothing.
TEST_F(DaemonHostTest, StubPipeThatCannotListenLeavesVRChatsResolverInPlace) {
  tools_.PutResolver(tools_.Live());
  const auto before = tools_.Listing();
  DaemonHostConfig config = Config(true);
  config.rtspPort = 8554;  // the network below has no free port to pick
  DaemonHost host(config);
  lomund::test::LogCapture log;
  // Only Start runs in the network without free ports. Because the stub's TCP pipe cannot listen
  // there, the install is refused before any file moves and this is logged once, yet the pipe
  // still answers from the test's thread.
  InNetworkWithoutFreePorts([&] { host.Start(); });
  EXPECT_FALSE(host.stub_active());
  EXPECT_EQ(tools_.Listing(), before);
  EXPECT_EQ(log.Count("stub install failed: "), 1) << log.text();
  EXPECT_EQ(log.Count("the stub's pipe is not listening"), 1);
  EXPECT_EQ(Ask(pipe_, "RESOLVE https://video.example/\n"), "PASS\n");
}

// The stub goes in only once the holding clip is built, so the first link
// it passes on gets a watch that plays the card at once, without waiting.
TEST_F(DaemonHostTest, FirstLinkAfterStartPlaysTheHoldingCard) {
  tools_.PutResolver(tools_.Live());
  DaemonHost host(Config(true));
  host.Start();
  ASSERT_TRUE(host.stub_active());
  const int port = AnsweredPort(Ask(pipe_, "RESOLVE " + ShareLink() + "\n"));
  ASSERT_NE(port, 0);
  const lomund::test::ProcessResult probe = lomund::test::RunFfprobe(
      {"-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name,width,height", "-of",
       "compact=p=0", "rtsp://127.0.0.1:" + std::to_string(port) + "/s/" + kCode},
      30s);
  EXPECT_NE(probe.out.find("codec_name=h264|width=1280|height=720"), std::string::npos) << probe.out << probe.err;
}

TEST_F(DaemonHostTest, StartRemovesTheCopiesAKilledInstallLeft) {
  // A leftover is removed only when its name is a leading dot, a known file name, a dot and six
  // letters or digits. The hyphen in "Zz9-y8" keeps that file in place.
  tools_.PutResolver(tools_.Live());
  lomund::test::VRChatTools::PutSparse(tools_.tools() / ".yt-dlp-lomund-orig.exe.a1B2c3", "half a resolver",
                                       6 * lomund::test::kMiB);
  lomund::test::WriteFile(tools_.tools() / ".yt-dlp.exe.Zz9Yy8", "half a stub");
  lomund::test::WriteFile(tools_.tools() / ".yt-dlp.exe.Zz9-y8", "not ours");
  DaemonHost host(Config(true));
  host.Start();
  ASSERT_TRUE(host.stub_active());
  EXPECT_FALSE(fs::exists(tools_.tools() / ".yt-dlp-lomund-orig.exe.a1B2c3"));
  EXPECT_FALSE(fs::exists(tools_.tools() / ".yt-dlp.exe.Zz9Yy8"));
  EXPECT_TRUE(fs::exists(tools_.tools() / ".yt-dlp.exe.Zz9-y8"));
}

// A plain listener already holds the RTSP port, so Start throws. The inner scope destroys the host
// before the checks: there must be no extra thread, no change to the Tools folder and no pipe
// file.
TEST_F(DaemonHostTest, PortTakenMakesStartThrowAndLeavesNothingBehind) {
  tools_.PutResolver(tools_.Live());
  const auto before = tools_.Listing();
  const int threads = ThreadCount();
  {
    // Hold a port on 127.0.0.1 with a plain listener.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    DaemonHostConfig config = Config(true);
    config.rtspPort = ntohs(address.sin_port);
    {
      DaemonHost host(config);
      EXPECT_THROW(host.Start(), std::exception);
      EXPECT_FALSE(host.stub_active());
    }
    ::close(listener);
  }
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(tools_.Listing(), before);
  EXPECT_FALSE(fs::exists(pipe_));
}

// Copying the resolver back fails past this file-size limit, as on a full
// disk; SIGXFSZ is ignored so that the write fails with EFBIG instead.
class FileSizeLimit {
 public:
  // Saves the current limit and SIGXFSZ handler, then lowers only the soft limit and keeps the
  // hard one. Both settings are process-wide, so every thread writes under the limit while the
  // object lives; the destructor restores both.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previous_handler_ = SIG_DFL;
};

// With a 1 MiB limit the resolver cannot be copied back during Stop. The failure is logged once
// and the stub counts as gone, but the state marker and the preserved copy stay. The next Start
// finishes the job, and once that host ends, the resolver is live again.
TEST_F(DaemonHostTest, FailedRestoreIsLoggedAndTheNextStartRecovers) {
  const std::string resolver = tools_.PutResolver(tools_.Live());
  {
    DaemonHost host(Config(true));
    host.Start();
    ASSERT_TRUE(host.stub_active());
    lomund::test::LogCapture log;
    {
      const FileSizeLimit limit(lomund::test::kMiB);
      host.Stop();
    }
    EXPECT_EQ(log.Count("stub restore failed: "), 1) << log.text();
    EXPECT_FALSE(host.stub_active());
  }
  EXPECT_TRUE(fs::exists(tools_.State()));
  EXPECT_TRUE(ReadFile(tools_.Preserved()) == resolver);
  {
    DaemonHost host(Config(true));
    host.Start();
    EXPECT_TRUE(host.stub_active());
  }
  EXPECT_EQ(tools_.Listing().size(), 2u);
  EXPECT_TRUE(ReadFile(tools_.Live()) == resolver);
}

TEST_F(DaemonHostTest, KilledWithItsStubInstalledTheNextStartOrRestoreModePutsTheResolverBack) {
  const std::string resolver = tools_.PutResolver(tools_.Live());
  // Runs the probe, which installs the stub and then kills itself with SIGKILL, and checks that
  // the marker, the preserved copy and the stub are left behind. Its ASSERTs end only this lambda.
  const auto kill_a_host = [&] {
    lomund::test::ProcessOptions options;
    options.env["LOMUND_VRCHAT_PREFIX"] = tools_.prefix().string();
    const lomund::test::ProcessResult run =
        lomund::test::RunProcess({lomund::test::BuildPath("tests/ui_app/daemon_host_probe"), pipe_}, options);
    ASSERT_EQ(run.signal, SIGKILL) << run.err;
    ASSERT_EQ(run.out, "stub_active=1\n") << run.err;
    EXPECT_TRUE(fs::exists(tools_.State()));
    EXPECT_TRUE(ReadFile(tools_.Preserved()) == resolver);
    EXPECT_TRUE(lomund::daemon::LooksLikeStub(tools_.Live()));
  };

  kill_a_host();
  {
    DaemonHost host(Config(true));
    host.Start();
    EXPECT_TRUE(host.stub_active());
    EXPECT_TRUE(ReadFile(tools_.Preserved()) == resolver);
  }
  EXPECT_EQ(tools_.Listing().size(), 2u);
  EXPECT_TRUE(ReadFile(tools_.Live()) == resolver);

  // This time restore mode clears the leftover, run in a child with its own runtime folder. It
  // reports 0 and leaves only the live resolver.
  kill_a_host();
  lomund::test::TempDir runtime;
  lomund::test::ProcessOptions options;
  options.env["LOMUND_VRCHAT_PREFIX"] = tools_.prefix().string();
  options.env["XDG_RUNTIME_DIR"] = runtime.path().string();
  const lomund::test::ProcessResult restore = lomund::test::RunProcess(
      {lomund::test::BuildPath("tests/ui_app/restore_mode_probe"), "--restore-vrchat"}, options);
  EXPECT_EQ(restore.out, "0\n") << restore.err;
  EXPECT_EQ(tools_.Listing().size(), 1u);
  EXPECT_TRUE(ReadFile(tools_.Live()) == resolver);
}

}  // namespace
