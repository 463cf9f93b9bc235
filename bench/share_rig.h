#pragma once
// Pieces of the benchmarks that run one real share in their own process: the
// local signal server, a window to share, the local RTSP server, and the
// share's 500 ms poll as the daemon host runs it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "lomund/capture/capturable.h"
#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/session/sharing.h"
#include "lomund/test/background_process.h"
#include "lomund/test/temp_dir.h"

namespace lomund::bench {

// The port the signal server prints as its first line of digits; 0 when it
// has printed none within 10 s.
inline std::uint16_t SignalPort(const std::filesystem::path& output) {
  for (int wait = 0; wait < 200; ++wait) {
    std::istringstream lines(test::ReadFile(output));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<std::uint16_t>(std::stoul(line));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// The window of the given title as the share picker lists it, waiting up to 10 s.
inline std::optional<capture::CapturableWindow> FindWindow(const std::string& title) {
  for (int wait = 0; wait < 200; ++wait) {
    for (const auto& window : capture::EnumerateWindows()) {
      if (window.title == title && window.width > 0) return window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Runs the share's 500 ms poll, as the daemon host does, for a while.
inline void PollFor(session::Sharing& sharing, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
    sharing.Poll();
  }
}

// What a share needs around it: the local signal server (the program given),
// a player window of the given title showing a moving test picture with
// noise in every frame, so the encoder is kept at its full rate, and a tone,
// and the RTSP server serving the streams published in the registry. Throws
// std::runtime_error when the signal server or the window does not come up.
class ShareScene {
 public:
  ShareScene(const std::filesystem::path& folder, const std::string& signal_server, const std::string& title)
      : signal_({signal_server, "--listen", "127.0.0.1:0", "--grace-ms", "0"}, folder / "signal.log"),
        picture_({"ffplay", "-hide_banner", "-loglevel", "error", "-nostats", "-window_title", title, "-f", "lavfi",
                  "testsrc2=size=1280x720:rate=30,noise=alls=30:allf=t[out0];"
                  "sine=frequency=440:sample_rate=48000[out1]"},
                 folder / "picture.log"),
        rtsp_([this](const std::string& path) { return registry_.Find(daemon::StreamKeyFromUrl(path)); }) {
    const std::uint16_t port = SignalPort(folder / "signal.log");
    if (port == 0) throw std::runtime_error("the signal server did not start:\n" + signal_.Output());
    signal_url_ = "ws://127.0.0.1:" + std::to_string(port) + "/signal";
    const auto window = FindWindow(title);
    if (!window) throw std::runtime_error("the picture's window did not open:\n" + picture_.Output());
    window_ = *window;
    rtsp_.Start(0);
  }

  const std::string& signal_url() const { return signal_url_; }
  // A share's settings at the application's default quality, through the
  // local signal server.
  session::SharingConfig Config() const {
    session::SharingConfig config;
    config.signalUrl = signal_url_;
    return config;
  }
  // The share of the picture's window.
  session::ShareTarget Target() const {
    session::ShareTarget target;
    target.target.window = window_.handle;
    target.label = window_.title;
    target.process_id = window_.pid;
    return target;
  }
  daemon::StreamRegistry& registry() { return registry_; }
  std::string RtspUrl(const std::string& token) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtsp_.port()) + "/s/" + token;
  }
  pid_t signal_pid() const { return signal_.pid(); }
  pid_t picture_pid() const { return picture_.pid(); }

 private:
  test::BackgroundProcess signal_;
  test::BackgroundProcess picture_;
  std::string signal_url_;
  capture::CapturableWindow window_;
  daemon::StreamRegistry registry_;
  daemon::RtspServer rtsp_;
};

}  // namespace lomund::bench
