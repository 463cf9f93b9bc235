// What a share's sound capture has brought lately, against real sound
// servers: an application's tone, an application that plays nothing, and a
// sound server that goes away under a running capture.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lomund/capture/audio_capturer.h"
#include "lomund/daemon/audio_bus.h"
#include "lomund/encode/aac_encoder.h"
#include "lomund/session/audio_source.h"
#include "lomund/test/helper_process.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/wait.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;
using test::WaitUntil;

// An application's sound (or the whole device's) through the loopback
// capturer into an audio source.
class Sound {
 public:
  explicit Sound(pid_t application)
      : Sound(capture::CreateAudioCapturer(static_cast<std::uint32_t>(application), {48000, 2})) {}
  explicit Sound(std::unique_ptr<capture::IAudioCapturer> capturer)
      : source_(std::move(capturer), encode::CreateAacEncoder({48000, 2, 128000}), bus_) {
    source_.Start();
  }
  bool Becomes(AudioHeard heard, std::chrono::seconds within = 20s) {
    return WaitUntil([&] { return source_.Heard() == heard; }, within);
  }
  AudioHeard Heard() const { return source_.Heard(); }

 private:
  daemon::AudioBus bus_;
  AudioSource source_;
};

TEST(AudioHeard, ATonePlayedIsSoundAndAQuietApplicationOnlySilence) {
  HelperProcess tone = HelperProcess::Helper({"--no-window", "--tone", "440"});
  HelperProcess quiet = HelperProcess::Helper({"--no-window"});
  Sound heard(tone.pid());
  Sound silent(quiet.pid());
  EXPECT_TRUE(heard.Becomes(AudioHeard::Sound));
  EXPECT_TRUE(silent.Becomes(AudioHeard::OnlySilence));
  // Long enough for a capture that delivers nothing to count as stopped.
  std::this_thread::sleep_for(std::chrono::nanoseconds(AudioSource::kStalledAfter100ns * 100) + 1s);
  EXPECT_EQ(heard.Heard(), AudioHeard::Sound);
  EXPECT_EQ(silent.Heard(), AudioHeard::OnlySilence);
}

// A sound server of the test's own, which it can end.
class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    std::ofstream(dir_.path() / "default.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                              << Socket() << "\nload-module module-null-sink sink_name=private\n";
    const std::string home = dir_.path().string();
    std::filesystem::create_directory(dir_.path() / "runtime");
    std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
    daemon_.emplace(HelperProcess({"/usr/bin/env", "HOME=" + home, "XDG_RUNTIME_DIR=" + home,
                                   "PULSE_RUNTIME_PATH=" + home + "/runtime", "/usr/bin/pulseaudio", "-n",
                                   "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "-F",
                                   (dir_.path() / "default.pa").string()},
                                  false));
    up_ = WaitUntil([&] { return std::system(("pactl -s " + Server() + " info >/dev/null 2>&1").c_str()) == 0; },
                    20s);
  }
  bool up() const { return up_; }
  std::string Server() const { return "unix:" + Socket(); }
  void End() { daemon_.reset(); }

 private:
  std::string Socket() const { return (dir_.path() / "native").string(); }

  test::TempDir dir_;
  std::optional<HelperProcess> daemon_;
  bool up_ = false;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (was_) {
      ::setenv(name_, was_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// The capture stops with its server: that is not the application falling
// quiet, and the log says what happened.
TEST(AudioHeard, ASoundServerThatGoesAwayStopsTheCapture) {
  PrivateSoundServer server;
  ASSERT_TRUE(server.up());
  test::LogCapture log(LogLevel::Info);
  ScopedEnv pulse("PULSE_SERVER", server.Server());
  HelperProcess tone({"/usr/bin/env", "PULSE_SERVER=" + server.Server(),
                      test::BuildPath("tests/support/x_window_helper"), "--no-window", "--tone", "440"});
  Sound heard(tone.pid());
  ASSERT_TRUE(heard.Becomes(AudioHeard::Sound));
  server.End();
  EXPECT_TRUE(heard.Becomes(AudioHeard::Nothing));
  EXPECT_NE(log.Stop().find("lost the connection to the sound server: "), std::string::npos);
}

// Nothing plays on the test's own server: its monitor still delivers, so an
// idle device is not taken for a stopped capture.
TEST(AudioHeard, AnIdleDeviceStillDelivers) {
  PrivateSoundServer server;
  ASSERT_TRUE(server.up());
  ScopedEnv pulse("PULSE_SERVER", server.Server());
  Sound device(capture::CreateDeviceLoopbackCapturer({48000, 2}));
  std::this_thread::sleep_for(std::chrono::nanoseconds(AudioSource::kStalledAfter100ns * 100) + 1s);
  EXPECT_NE(device.Heard(), AudioHeard::Nothing);
}

}  // namespace
}  // namespace lomund::session
