// lomund-ui's start-up as a user meets it: from starting the process to its
// main window mapped on the display, and to its RTSP server answering
// OPTIONS; p50 (and the spread) over 10 starts. Each start has settings, a
// VRChat prefix with a resolver to replace, a pipe and a free port of its own,
// and no signal server (so no update check). The program runs from a copy in
// a temporary folder, where its log goes. Needs a display and loopback:
//   bench/on_display.sh build/release 1920x1080 bench/bench_app_start

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lomund/test/vrchat_tools.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Number of separate starts; main returns 1 unless every one of them produced both figures.
constexpr int kStarts = 10;
// For each start, both the window wait and the RTSP polling stop this long after the clock starts.
constexpr auto kGiveUp = 60s;

double MsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Binds port 0 on loopback so the kernel picks an unused port, reads the chosen port back with
// getsockname, and closes the socket before the program is told to listen there.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One OPTIONS request; true when a "200" status line comes back.
bool RtspAnswers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = fmt::format("OPTIONS rtsp://127.0.0.1:{}/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", port);
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[512];
      pollfd readable{fd, POLLIN, 0};
      // Reads until the blank line that ends the header arrives, or until 5 s pass with nothing to
      // read; a closed connection or a read error ends it early.
      while (reply.find("\r\n\r\n") == std::string::npos && ::poll(&readable, 1, 5000) > 0) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
      }
    }
    // Only the start of the reply counts. A failed connect or send leaves the reply empty, so the
    // result is false.
    answered = reply.rfind("RTSP/1.0 200", 0) == 0;
  }
  ::close(fd);
  return answered;
}

// Watches the display for a top-level window named "Lomund" being mapped.
class MapWatcher {
 public:
  // nullptr makes xcb use the display named by DISPLAY. Substructure notifications on the root
  // bring a map event for each top-level window.
  MapWatcher() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) throw std::runtime_error("no display");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }
  ~MapWatcher() { xcb_disconnect(connection_); }

  // The moment the window was seen mapped, or nothing by the deadline.
  std::optional<Clock::time_point> WaitForLomund(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const auto seen = Clock::now();
        // The top bit of response_type marks events sent by another client; masking it off counts
        // those as map notifications too.
        const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
        const xcb_window_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
        std::free(event);
        // The time is taken when the event is read, so the round trip of the name query adds
        // nothing to the figure.
        if (mapped && IsLomund(window)) return seen;
      }
      // Sleeps until the connection has something to read or 50 ms pass, then checks the deadline
      // again.
      pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&readable, 1, 50);
    }
    return std::nullopt;
  }

 private:
  bool IsLomund(xcb_window_t window) {
    // Asks for up to 64 32-bit units of WM_NAME, of any type. A window without a name gives an
    // empty string, which does not match.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
        nullptr);
    if (reply == nullptr) return false;
    const std::string name(static_cast<const char*>(xcb_get_property_value(reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return name == "Lomund";
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
};

// A figure stays empty when it was not reached by the deadline.
struct Start {
  std::optional<double> window_ms;
  std::optional<double> rtsp_ms;
  bool stub_installed = false;
};

Start StartOnce(const fs::path& program, const fs::path& work, int number) {
  // Each start gets its own folder under work, so settings, data and runtime files from earlier
  // starts do not carry over.
  const fs::path dir = work / fmt::format("start{}", number);
  for (const char* folder : {"config/Lomund", "data", "runtime", "tmp"}) fs::create_directories(dir / folder);
  // XDG_RUNTIME_DIR is expected to be owner-only.
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  std::FILE* conf = std::fopen((dir / "config/Lomund/Lomund.conf").c_str(), "w");
  std::fputs("[network]\nstun=none\n", conf);
  std::fclose(conf);
  lomund::test::VRChatTools tools;
  // Gives the prefix a resolver for the program to replace at start.
  tools.PutResolver(tools.Live());
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  ::setenv("LOMUND_VRCHAT_PREFIX", tools.prefix().c_str(), 1);
  // The variables set above are inherited by the child at fork. They stay set in this process too,
  // and the next start overwrites them.
  const std::uint16_t port = FreePort();
  const std::string port_text = std::to_string(port);
  const std::string pipe = (dir / "runtime/pipe").string();

  // The watcher subscribes before the clock starts and before fork, so the window cannot be mapped
  // before map events are being delivered.
  MapWatcher watcher;
  const auto begin = Clock::now();
  const pid_t pid = ::fork();
  // The child sends stdout and stderr to /dev/null and execs the copy. If exec fails, _exit(127)
  // ends it without running this process's destructors or atexit handlers.
  if (pid == 0) {
    // Its log file has every line; the terminal is for the figures.
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::execl(program.c_str(), program.c_str(), "--pipe", pipe.c_str(), "--rtsp-port", port_text.c_str(), "--signal", "",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = begin + kGiveUp;
  Start start;
  std::atomic<bool> stop{false};
  // RTSP polling runs on its own thread, so both figures count from the same begin. It retries 1
  // ms after each failed attempt. It writes only rtsp_ms, while this thread writes only window_ms.
  std::thread rtsp([&] {
    while (!stop && Clock::now() < deadline) {
      if (RtspAnswers(port)) {
        start.rtsp_ms = MsSince(begin, Clock::now());
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  if (const auto shown = watcher.WaitForLomund(deadline)) start.window_ms = MsSince(begin, *shown);
  // stop is set only when the window never showed. If the window showed, the thread keeps polling
  // until RTSP answers or the deadline passes.
  stop = !start.window_ms;
  rtsp.join();
  // Checked after both waits and before the program is stopped: the stub counts as installed when
  // the tools' config path exists.
  start.stub_installed = fs::exists(tools.Config());
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return start;
}

// The vector comes by value, so sorting leaves the caller's copy alone. p50 is the lower middle:
// with 10 values the index is (10 - 1) / 2 = 4, the fifth smallest.
std::string Summary(std::vector<double> values) {
  if (values.empty()) return "none";
  std::sort(values.begin(), values.end());
  return fmt::format("p50 {:.0f} ms (min {:.0f}, max {:.0f}, {} starts)", values[(values.size() - 1) / 2],
                     values.front(), values.back(), values.size());
}

}  // namespace

int main() {
  char pattern[] = "/tmp/lomund-bench-start.XXXXXX";
  // mkdtemp replaces the X's in place and returns the pattern. The folder holds the copied
  // program, its stub and each start's folder.
  const fs::path work = ::mkdtemp(pattern);
  // The program and the stub it installs, side by side as installed.
  const fs::path built(LOMUND_UI_PROGRAM);
  for (const char* name : {"lomund-ui", "lomund-stub.exe"}) fs::copy_file(built.parent_path() / name, work / name);

  std::vector<double> window, rtsp;
  for (int i = 0; i < kStarts; ++i) {
    // The starts run one after another, each in work/startN.
    const Start start = StartOnce(work / "lomund-ui", work, i);
    fmt::print("start {}: window {}, RTSP {}, stub {}\n", i + 1,
               start.window_ms ? fmt::format("{:.0f} ms", *start.window_ms) : "never",
               start.rtsp_ms ? fmt::format("{:.0f} ms", *start.rtsp_ms) : "never",
               start.stub_installed ? "installed" : "NOT installed");
    // Missing figures are left out, so each summary covers only the starts that reached that
    // point.
    if (start.window_ms) window.push_back(*start.window_ms);
    if (start.rtsp_ms) rtsp.push_back(*start.rtsp_ms);
  }
  fmt::print("to the main window shown: {}\n", Summary(window));
  fmt::print("to the RTSP server answering: {}\n", Summary(rtsp));
  fs::remove_all(work);
  // Exits with 0 only when all 10 starts produced both figures.
  return window.size() == kStarts && rtsp.size() == kStarts ? 0 : 1;
}
