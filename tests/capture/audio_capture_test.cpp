// Loopback sound against the private PulseAudio of the test run, with the
// helper program playing tones; the mix-format fallback on a fake client.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "click_timing.h"
#include "helper_process.h"
#include "slow_sink.h"
#include "sound_probe.h"
#include "lomund/capture/audio_capturer.h"
#include "lomund/clock.h"
#include "lomund/log.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/wait.h"
#include "lomund/utf.h"
#include "device_activator.h"
#include "sample_clock.h"

namespace lomund::capture {
namespace {

using namespace std::chrono_literals;
using namespace platform::audio;
using test::HelperProcess;

constexpr AudioFormat kWanted{48000, 2};

class LogFile {
 public:
  LogFile() { EXPECT_TRUE(OpenLogFile(Utf8ToWide((dir_ / "audio.log").string()))); }
  std::string Text() const { return test::ReadFile(dir_ / "audio.log"); }

 private:
  test::TempDir dir_;
};

std::uint32_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(Loopback, OneApplicationHearsOnlyItsOwnTone) {
  HelperProcess a = HelperProcess::Helper({"--no-window", "--tone", "440"});
  HelperProcess b = HelperProcess::Helper({"--no-window", "--tone", "1000"});
  auto capturer = CreateAudioCapturer(static_cast<std::uint32_t>(a.pid()), kWanted);
  EXPECT_TRUE(capturer->per_process());
  EXPECT_EQ(capturer->name(), "process " + std::to_string(a.pid()) + " loopback");
  EXPECT_EQ(capturer->format().sample_rate, 48000u);
  EXPECT_EQ(capturer->format().channels, 2u);
  Recorder recorder;
  // Silence stands in until the helper's stream plays, which on a busy
  // machine can be a while: the tone is judged from its first sample on.
  const std::vector<float> recorded = recorder.Record(*capturer, 72000);
  const auto first_heard = std::find_if(recorded.begin(), recorded.end(), [](float sample) { return sample != 0; });
  const std::vector<float> sound(first_heard, recorded.end());
  ASSERT_GE(sound.size(), 24000u);
  EXPECT_GT(PowerShare(sound, 440), 0.8);
  EXPECT_LT(PowerShare(sound, 1000), 0.001);
  EXPECT_TRUE(recorder.rising());
}

// A sink hands what it renders to the monitor streams of its inputs at once,
// and this one renders about 341 ms ahead of playing: the sound is still
// timed by when it is played, also while the capture starts and its stream
// has recorded less than the sink's lead (the first clicks set the times of
// all that follow).
TEST(Loopback, OneApplicationIsTimedByWhenItsSoundIsPlayed) {
  SlowSink sink("lomund_slow_application");
  HelperProcess clicks({"/usr/bin/env", "PULSE_SINK=" + sink.name(), test::BuildPath("tests/support/x_window_helper"),
                        "--no-window", "--flash-click"});
  auto capturer = CreateProcessLoopbackCapturer(static_cast<std::uint32_t>(clicks.pid()), kWanted);
  ExpectClicksTimedAsPlayed(*capturer, clicks, 80, 20);
}

TEST(Loopback, ParentCapturesItsLateChildsSound) {
  const std::string helper = test::BuildPath("tests/support/x_window_helper");
  // The shell stays the parent and starts the tone only when told, after
  // capture has started: only a stream that appears later can bring it.
  HelperProcess shell({"/bin/sh", "-c", "read go; '" + helper + "' --no-window --tone 440; true"}, false);
  HelperProcess other = HelperProcess::Helper({"--no-window", "--tone", "1000"});
  auto capturer = CreateAudioCapturer(static_cast<std::uint32_t>(shell.pid()), kWanted);
  ASSERT_TRUE(capturer->per_process());
  Recorder recorder;
  capturer->Start(recorder.Callback(capturer->format().channels));
  shell.WriteLine("go");
  const std::vector<float> sound = recorder.Sound(24000);
  capturer->Stop();
  ASSERT_GE(sound.size(), 24000u);
  EXPECT_GT(PowerShare(sound, 440), 0.8);
  EXPECT_LT(PowerShare(sound, 1000), 0.001);
}

TEST(Loopback, APlayerThatGoesDoesNotStallTheOthers) {
  const std::string helper = "'" + test::BuildPath("tests/support/x_window_helper") + "' --no-window --tone 440";
  // Two players in the tree; one is killed after a second, the other plays on.
  // (Background players keep the test's standard input: they end when it closes.)
  HelperProcess shell(
      {"/bin/sh", "-c", "exec 3<&0; " + helper + " <&3 & " + helper + " <&3 & P=$!; sleep 1; kill $P; wait"}, false);
  auto capturer = CreateAudioCapturer(static_cast<std::uint32_t>(shell.pid()), kWanted);
  ASSERT_TRUE(capturer->per_process());
  Recorder recorder;
  const std::vector<float> sound = recorder.Record(*capturer, 48000 * 5 / 2, 30s);
  ASSERT_GE(sound.size(), 48000u * 5 / 2);
  const std::vector<float> late(sound.end() - 24000, sound.end());
  EXPECT_GT(PowerShare(late, 440), 0.8);
}

TEST(Loopback, MissingProcessFallsBackToTheWholeDevice) {
  LogFile log;
  auto capturer = CreateAudioCapturer(GonePid(), kWanted);
  EXPECT_FALSE(capturer->per_process());
  EXPECT_EQ(capturer->name(), "whole-device loopback");
  const std::string text = log.Text();
  EXPECT_NE(text.find("process loopback unavailable ("), std::string::npos) << text;
  // The activation's wait failed: the label users read inside the warning.
  EXPECT_NE(text.find("`handler->Wait(2000)` failed with"), std::string::npos) << text;
  EXPECT_NE(text.find("falling back to whole-device loopback. This captures EVERYTHING the machine is playing, "
                      "including voice chat, not just the shared application."),
            std::string::npos)
      << text;
}

// The sound of an application that plays nothing goes on as silence, as a
// device's would: a player of the share's sound must not wait for ever.
TEST(Loopback, SilentApplicationDeliversSilenceAndStops) {
  HelperProcess quiet = HelperProcess::Helper({"--no-window"});
  auto capturer = CreateAudioCapturer(static_cast<std::uint32_t>(quiet.pid()), kWanted);
  ASSERT_TRUE(capturer->per_process());
  capturer->Stop();  // before Start: nothing
  Recorder recorder;
  capturer->Start(recorder.Callback(2));
  EXPECT_TRUE(test::WaitUntil([&] { return recorder.silent_calls() >= 20; }, 20s)) << recorder.calls();
  const auto before = std::chrono::steady_clock::now();
  capturer->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(recorder.calls(), recorder.silent_calls()) << "every buffer is marked silent";
  EXPECT_TRUE(recorder.Sound(1, 0s).empty()) << "and holds zeros";
  capturer->Stop();  // twice: nothing
  try {
    capturer->Start(nullptr);
    ADD_FAILURE() << "an empty callback is refused";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with(
        "check failed: callback != nullptr - an audio capturer needs somewhere to send audio"));
  }
}

// The sink inputs of a process, by index, as pactl lists them.
std::vector<std::string> SinkInputsOf(pid_t pid) {
  std::vector<std::string> inputs;
  FILE* out = popen("pactl list sink-inputs", "r");
  if (out == nullptr) return inputs;
  std::string index;
  char line[1024];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    const std::string text = line;
    if (text.starts_with("Sink Input #")) index = text.substr(12, text.find_first_of("\r\n") - 12);
    if (text.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos) {
      inputs.push_back(index);
    }
  }
  pclose(out);
  return inputs;
}

// A second null sink for the time of a test.
class SecondSink {
 public:
  SecondSink() : module_(SlowSink::Output("pactl load-module module-null-sink sink_name=" + name_)) {}
  ~SecondSink() { std::system(("pactl unload-module " + module_).c_str()); }
  SecondSink(const SecondSink&) = delete;
  SecondSink& operator=(const SecondSink&) = delete;
  const std::string& name() const { return name_; }
  bool loaded() const { return !module_.empty(); }

 private:
  std::string name_ = "lomund_second_" + std::to_string(getpid());
  std::string module_;
};

// The capture of an application follows its sound: a stream the sound server
// moves to another sink (a headset plugged in, the user's choice) is captured
// where it plays now, and a stream that closes and opens again, as players
// do between tracks, comes back, with silence in between.
TEST(Loopback, FollowsTheApplicationsStreamsAsTheyMoveGoAndComeBack) {
  SecondSink second;
  ASSERT_TRUE(second.loaded());
  const struct {
    const char* what;
    std::vector<std::string> options;
    bool move;           // moves the application's stream once its tone is heard
    double heard_again;  // seconds of capture after that by which the tone must be back
    bool silence;        // silence comes while the application plays nothing
  } cases[] = {
      {"moved to another sink", {"--no-window", "--tone", "440"}, true, 0.5, false},
      {"closed and opened again", {"--no-window", "--tone", "440", "--tone-gaps"}, false, 1.5, true},
  };
  for (const auto& c : cases) {
    HelperProcess app = HelperProcess::Helper(c.options);
    auto capturer = CreateAudioCapturer(static_cast<std::uint32_t>(app.pid()), kWanted);
    ASSERT_TRUE(capturer->per_process()) << c.what;
    Recorder recorder;
    capturer->Start(recorder.Callback(capturer->format().channels));
    const std::size_t heard = recorder.Sound(24000).size();
    ASSERT_GE(heard, 24000u) << c.what << ": the tone never came";
    if (c.move) {
      const std::vector<std::string> inputs = SinkInputsOf(app.pid());
      ASSERT_EQ(inputs.size(), 1u) << c.what;
      ASSERT_EQ(std::system(("pactl move-sink-input " + inputs[0] + " " + second.name()).c_str()), 0) << c.what;
    }
    const auto from = heard + static_cast<std::size_t>(c.heard_again * 48000);
    EXPECT_TRUE(recorder.WaitForSound([&](const std::vector<float>& sound) { return EndsInTone(sound, from, 440); }))
        << c.what << ": the tone did not come back";
    capturer->Stop();
    if (c.silence) {
      EXPECT_GT(recorder.silent_calls(), 0) << c.what;
    }
  }
}

// A scripted client: refuses or accepts Initialize, has a mix format, and
// hands out queued packets once started.
struct Script {
  HRESULT initialize = S_OK;  // of the first client only
  HRESULT start = S_OK;
  HRESULT get_service = S_OK;
  HRESULT set_event = S_OK;
  WaveFormat mix;
  std::deque<std::pair<std::vector<float>, std::uint32_t>> packets;  // samples, flags
  std::uint32_t packet_frames = 0;
  int activations = 0;
};

class FakeClient final : public AudioClient, public AudioCaptureClient {
 public:
  FakeClient(Script& script, bool first) : script_(script), first_(first) {}
  HRESULT Initialize(AUDCLNT_SHAREMODE, std::uint32_t, REFERENCE_TIME, REFERENCE_TIME, const WaveFormat*,
                     const void*) override {
    return first_ ? script_.initialize : S_OK;
  }
  HRESULT GetMixFormat(WaveFormat** format) override {
    *format = new WaveFormat(script_.mix);
    return S_OK;
  }
  HRESULT GetService(AudioCaptureClient** capture) override {
    *capture = this;
    return script_.get_service;
  }
  HRESULT SetEventHandle(AudioEvent* event) override {
    event_ = event;
    return script_.set_event;
  }
  HRESULT Start() override {
    if (Failed(script_.start)) return script_.start;
    event_->Set();
    return S_OK;
  }
  HRESULT Stop() override { return S_OK; }
  HRESULT GetNextPacketSize(std::uint32_t* frames) override {
    std::lock_guard lock(mutex_);
    *frames = script_.packets.empty() ? 0 : script_.packet_frames;
    return S_OK;
  }
  HRESULT GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags, std::uint64_t*,
                    std::uint64_t* qpc_position) override {
    std::lock_guard lock(mutex_);
    if (script_.packets.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    *data = reinterpret_cast<const std::uint8_t*>(script_.packets.front().first.data());
    *frames = script_.packet_frames;
    *flags = script_.packets.front().second;
    // Played as it is read.
    *qpc_position = static_cast<std::uint64_t>(SteadyNow100ns());
    return S_OK;
  }
  HRESULT ReleaseBuffer(std::uint32_t) override {
    std::lock_guard lock(mutex_);
    script_.packets.pop_front();
    return S_OK;
  }

 private:
  Script& script_;
  bool first_;
  AudioEvent* event_ = nullptr;
  std::mutex mutex_;
};

DeviceActivator Activator(Script& script) {
  return [&script] { return std::make_unique<FakeClient>(script, script.activations++ == 0); };
}

WaveFormat Mix(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               std::uint16_t extra = 0, SubFormat sub = SubFormat::None) {
  WaveFormat f;
  f.format_tag = tag;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = bits;
  f.cb_size = extra;
  f.sub_format = sub;
  return f;
}

constexpr HRESULT kUnsupportedFormat = MakeHResult(0x88890008);

TEST(LoopbackMixFormat, FallbackTable) {
  struct Case {
    const char* what;
    WaveFormat mix;
    AudioFormat delivered;  // {0, 0}: construction fails
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"44.1 kHz stereo float", Mix(3, 2, 44100, 32), {44100, 2}, ""},
      {"6-channel float", Mix(3, 6, 48000, 32), {48000, 2}, ""},
      {"extensible float", Mix(0xFFFE, 2, 96000, 32, 22, SubFormat::IeeeFloat), {96000, 2}, ""},
      {"16-bit integer", Mix(1, 2, 48000, 16), {0, 0},
       "check failed: is_float - the default PulseAudio sink's monitor delivers 16-bit samples in a format we do "
       "not read; lomund reads 32-bit float samples"},
      {"extensible integer", Mix(0xFFFE, 2, 48000, 24, 22, SubFormat::Pcm), {0, 0}, "delivers 24-bit samples"},
      {"short extensible", Mix(0xFFFE, 2, 48000, 32, 10, SubFormat::IeeeFloat), {0, 0}, "delivers 32-bit samples"},
  };
  for (const Case& c : cases) {
    LogFile log;
    Script script;
    script.initialize = kUnsupportedFormat;
    script.mix = c.mix;
    try {
      auto capturer = CreateDeviceLoopbackCapturer(kWanted, Activator(script));
      EXPECT_EQ(capturer->format().sample_rate, c.delivered.sample_rate) << c.what;
      EXPECT_EQ(capturer->format().channels, c.delivered.channels) << c.what;
      EXPECT_FALSE(capturer->per_process());
      EXPECT_TRUE(c.failure.empty()) << c.what;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << c.what << ": " << e.what();
      EXPECT_FALSE(c.failure.empty()) << c.what << ": " << e.what();
    }
    EXPECT_NE(log.Text().find("the output device would not resample to 48000 Hz (0x88890008); falling back to its "
                              "own mix format, and a viewer may get the pitch wrong"),
              std::string::npos)
        << c.what;
    EXPECT_EQ(script.activations, 2) << c.what << ": a fresh client for the mix format";
  }
}

TEST(LoopbackMixFormat, SixChannelsDeliverTheirFirstTwo) {
  Script script;
  script.initialize = kUnsupportedFormat;
  script.mix = Mix(3, 6, 48000, 32);
  script.packet_frames = 2;
  script.packets.push_back({{1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16}, 0});
  script.packets.push_back({{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, AUDCLNT_BUFFERFLAGS_SILENT});
  auto capturer = CreateDeviceLoopbackCapturer(kWanted, Activator(script));
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::vector<float>> got;
  std::vector<bool> silent;
  capturer->Start([&](const AudioBuffer& buffer) {
    std::lock_guard lock(mutex);
    got.emplace_back(buffer.samples, buffer.samples + buffer.frames * 2);
    silent.push_back(buffer.silent);
    done.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return got.size() == 2; }));
  }
  capturer->Stop();
  EXPECT_EQ(got[0], (std::vector<float>{1, 2, 11, 12}));
  EXPECT_FALSE(silent[0]);
  EXPECT_EQ(got[1], (std::vector<float>{0, 0, 0, 0})) << "a silent packet is zeros";
  EXPECT_TRUE(silent[1]);
}

// Packets that waited together for a late capture thread keep the times
// their samples say, 10 ms apart, not the moment they were read.
TEST(LoopbackTimestamps, PacketsReadTogetherAreStampedBySampleCount) {
  Script script;
  script.mix = Mix(3, 2, 48000, 32);
  script.packet_frames = 480;
  constexpr std::size_t kPackets = 50;  // half a second
  for (std::size_t i = 0; i < kPackets; ++i) script.packets.push_back({std::vector<float>(960, 0.25f), 0});
  auto capturer = CreateDeviceLoopbackCapturer(kWanted, Activator(script));
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::int64_t> stamps;
  capturer->Start([&](const AudioBuffer& buffer) {
    std::lock_guard lock(mutex);
    stamps.push_back(buffer.timestamp);
    done.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return stamps.size() == kPackets; }));
  }
  capturer->Stop();
  for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], 100'000) << i;
}

// The sample clock against the reading times: 10 ms packets read in turns
// (a time in ms and the packets waiting then), the clock drained after each
// turn. Its stamps go on 10 ms apart, except where it restarts (the index of
// the first packet stamped anew and its time in 100 ns), and never go back.
TEST(LoopbackTimestamps, SampleClockRestartsOnlyForALastingGapAndNeverGoesBack) {
  constexpr std::int64_t kMs = 10'000;
  struct Turn {
    std::int64_t at_ms;
    int packets;
  };
  struct Restart {
    int packet;
    std::int64_t at;
  };
  const struct {
    const char* what;
    std::vector<Turn> turns;
    std::vector<Restart> restarts;
  } cases[] = {
      {"on time", {{10, 1}, {20, 1}, {30, 1}, {40, 1}}, {}},
      // The sound server held 90 ms back, then handed it over bit by bit.
      {"late, then made up", {{10, 1}, {20, 1}, {120, 1}, {130, 4}, {140, 3}, {150, 3}, {160, 1}}, {}},
      // Nothing came for 100 ms, and the count stays behind.
      {"a gap that lasts",
       {{10, 1}, {120, 1}, {200, 8}, {300, 10}, {400, 10}, {410, 1}, {420, 1}},
       {{30, 400 * kMs}}},
      // More came than the time allows: the count runs ahead, and starts
      // again just after the last packet rather than at 21 ms.
      {"ahead", {{10, 1}, {20, 1}, {21, 6}, {30, 1}}, {{8, 70 * kMs + 1}}},
      // A capture thread that started late finds 60 ms waiting: the count
      // holds back until the time catches up with it.
      {"a burst at the start",
       {{10, 6}, {20, 1}, {30, 1}, {40, 1}},
       {{6, 50 * kMs + 1}, {7, 50 * kMs + 2}}},
  };
  for (const auto& c : cases) {
    SampleClock clock(48000);
    std::vector<std::int64_t> stamps;
    for (const Turn& turn : c.turns) {
      for (int i = 0; i < turn.packets; ++i) stamps.push_back(clock.Stamp(480, turn.at_ms * kMs));
      clock.Drained(turn.at_ms * kMs);
    }
    for (int i = 1; i < static_cast<int>(stamps.size()); ++i) {
      std::int64_t expected = stamps[i - 1] + 10 * kMs;
      for (const Restart& restart : c.restarts) {
        if (restart.packet == i) expected = restart.at;
      }
      EXPECT_EQ(stamps[i], expected) << c.what << ", packet " << i;
      EXPECT_GT(stamps[i], stamps[i - 1]) << c.what << ", packet " << i;
    }
  }
}

// Users read these texts in warnings: each names the call that failed.
TEST(LoopbackMixFormat, FailuresNameTheirCall) {
  const struct {
    const char* what;
    HRESULT Script::*step;
    bool at_start;
    const char* text;
  } cases[] = {
      {"capture service", &Script::get_service, false, "`client_->GetService(IID_PPV_ARGS(capture_.put()))` failed"},
      {"event", &Script::set_event, true, "`client_->SetEventHandle(sample_ready_.get())` failed"},
      {"start", &Script::start, true, "`client_->Start()` failed"},
  };
  for (const auto& c : cases) {
    Script script;
    script.*c.step = E_FAIL;
    std::string failure;
    try {
      auto capturer = CreateDeviceLoopbackCapturer(kWanted, Activator(script));
      EXPECT_TRUE(c.at_start) << c.what;
      capturer->Start([](const AudioBuffer&) {});
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_NE(failure.find(c.text), std::string::npos) << c.what << ": " << failure;
  }
}

TEST(LoopbackDevice, UnreachableSoundServerNamesTheActivation) {
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string kept = previous != nullptr ? previous : "";
  test::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
  std::string failure;
  try {
    CreateDeviceLoopbackCapturer(kWanted);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (previous != nullptr) {
    ::setenv("PULSE_SERVER", kept.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  EXPECT_NE(failure.find("`device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, "
                         "reinterpret_cast<void**>(client.put()))` failed"),
            std::string::npos)
      << failure;
}

TEST(LoopbackMixFormat, FailedStartLeavesNoThreadToJoin) {
  Script script;
  script.start = E_FAIL;
  auto capturer = CreateDeviceLoopbackCapturer(kWanted, Activator(script));
  EXPECT_THROW(capturer->Start([](const AudioBuffer&) {}), std::exception);
  capturer->Stop();  // the flag is set but no thread runs: must not throw or hang
  capturer.reset();
}

}  // namespace
}  // namespace lomund::capture
