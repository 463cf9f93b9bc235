/*
 * Captures sound through the platform audio client as 32-bit float samples. Process loopback is
 * tried first; failing that comes whole-device loopback, converted to the wanted format if the
 * server will, else at the device's own mix format. Start registers the event and starts the
 * client and a thread. The thread waits on the event, reads each waiting packet, stamps it with a
 * SampleClock, reduces its channels when needed and passes it to the callback before releasing the
 * buffer. Stop clears the flag, wakes and joins the thread, then stops the client.
 */
#include <atomic>
#include <chrono>
#include <source_location>
#include <string_view>
#include <thread>
#include <vector>

#include "lomund/capture/audio_capturer.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "device_activator.h"
#include "sample_clock.h"

namespace lomund::capture {
namespace {

using namespace platform::audio;

constexpr REFERENCE_TIME kBufferDuration = 100000;  // 10 ms
constexpr int kActivationTimeoutMs = 2000;
// Without packets, the thread still rechecks started_ at least this often.
constexpr auto kWakeInterval = std::chrono::milliseconds(200);
// Initialize flags: shared mode with loopback and event callback, plus the
// server's conversion to the wanted format for the whole device.
constexpr std::uint32_t kLoopbackFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
constexpr std::uint32_t kConvertingLoopbackFlags =
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | kLoopbackFlags;

// Throws a failed sound call under the call text users know from the
// warnings, where the stand-in's own call reads differently.
void CheckHrAs(HRESULT hr, std::string_view call,
               const std::source_location& location = std::source_location::current()) {
  if (Failed(hr)) ThrowHrError(hr, call, location);
}

// Packed float layout for the wanted format: e.g. 2 channels at 48000 Hz give 8-byte frames and
// 384,000 bytes per second.
WaveFormat MakeFloatWaveFormat(const AudioFormat& format) {
  WaveFormat wave;
  wave.format_tag = WAVE_FORMAT_IEEE_FLOAT;
  wave.channels = static_cast<std::uint16_t>(format.channels);
  wave.samples_per_sec = format.sample_rate;
  wave.block_align = static_cast<std::uint16_t>(format.channels * 4);
  wave.avg_bytes_per_sec = wave.block_align * format.sample_rate;
  wave.bits_per_sample = 32;
  wave.cb_size = 0;
  return wave;
}

bool IsFloatFormat(const WaveFormat& format) {
  if (format.format_tag == WAVE_FORMAT_IEEE_FLOAT) return true;
  // An extensible format counts only when its extension, at least 22 bytes, names float samples.
  return format.format_tag == WAVE_FORMAT_EXTENSIBLE && format.cb_size >= 22 &&
         format.sub_format == SubFormat::IeeeFloat;
}

class WasapiCapturer final : public IAudioCapturer {
 public:
  WasapiCapturer(AudioClientPtr client, const AudioFormat& format, bool per_process, std::string name,
                 std::uint32_t source_channels);
  ~WasapiCapturer() override;

  void Start(AudioCallback callback) override;
  void Stop() override;
  const AudioFormat& format() const override { return format_; }
  bool per_process() const override { return per_process_; }
  const std::string& name() const override { return name_; }

 private:
  void CaptureLoop();

  AudioClientPtr client_;
  AudioCaptureClient* capture_ = nullptr;  // the client's reading side
  AudioEvent sample_ready_;
  AudioFormat format_;
  bool per_process_;
  std::string name_;
  std::vector<float> silence_;
  std::vector<float> remix_;
  std::uint32_t source_channels_;
  AudioCallback callback_;
  std::atomic<bool> started_{false};
  std::thread thread_;
};

WasapiCapturer::WasapiCapturer(AudioClientPtr client, const AudioFormat& format, bool per_process, std::string name,
                               std::uint32_t source_channels)
    : client_(std::move(client)),
      format_(format),
      per_process_(per_process),
      name_(std::move(name)),
      source_channels_(source_channels != 0 ? source_channels : format.channels) {
  CheckHrAs(client_->GetService(&capture_), "client_->GetService(IID_PPV_ARGS(capture_.put()))");
}

WasapiCapturer::~WasapiCapturer() { Stop(); }

void WasapiCapturer::Start(AudioCallback callback) {
  LOMUND_CHECK(callback != nullptr, "an audio capturer needs somewhere to send audio");
  // A second Start while running is ignored, and the first callback is kept.
  if (started_.exchange(true)) return;
  callback_ = std::move(callback);
  CheckHrAs(client_->SetEventHandle(&sample_ready_), "client_->SetEventHandle(sample_ready_.get())");
  LOMUND_CHECK_HR(client_->Start());
  thread_ = std::thread([this] { CaptureLoop(); });
  LOMUND_LOG_INFO("{} at {} Hz, {} channels", name_, format_.sample_rate, format_.channels);
}

void WasapiCapturer::Stop() {
  if (!started_.exchange(false)) return;
  // Wakes the thread at once rather than after up to kWakeInterval, so the join does not wait out
  // the timeout.
  sample_ready_.Set();
  // A Start that failed after setting the flag has no thread to join.
  if (thread_.joinable()) thread_.join();
  LOMUND_WARN_IF_FAILED(client_->Stop());
  // Cleared only after the join, so the thread never calls a callback that is being reset.
  callback_ = nullptr;
}

void WasapiCapturer::CaptureLoop() {
  SampleClock clock(format_.sample_rate);
  while (started_.load()) {
    // A timeout just loops back to recheck started_.
    if (!sample_ready_.Wait(kWakeInterval)) continue;
    // Stop's wake-up also sets the event, so the flag is checked again before reading.
    if (!started_.load()) return;
    std::uint32_t packet = 0;
    if (Failed(capture_->GetNextPacketSize(&packet))) continue;
    while (packet != 0) {
      const std::uint8_t* data = nullptr;
      std::uint32_t frames = 0;
      std::uint32_t flags = 0;
      std::uint64_t first_played = 0;
      const HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, &first_played);
      // An empty buffer ends this burst, and the thread waits for the next event.
      if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
      if (Failed(hr)) {
        LOMUND_LOG_WARN("reading the PulseAudio capture stream failed ({})", HResultToString(hr));
        break;
      }
      AudioBuffer buffer;
      buffer.frames = frames;
      buffer.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
      // A loopback packet is timed by when the device plays it, which is
      // later than when the engine hands it over by the device's latency.
      const std::int64_t played_to = static_cast<std::int64_t>(first_played) + clock.Duration(frames);
      // played_to is the end of this packet and the clock returns the time of its first sample:
      // e.g. 480 frames at 48000 Hz make played_to first_played + 100,000, and the first packet is
      // stamped first_played.
      buffer.timestamp = clock.Stamp(frames, played_to);
      const std::size_t samples = static_cast<std::size_t>(frames) * format_.channels;
      if (buffer.silent) {
        // Silent packets are delivered as zeros for every frame and channel, whatever the device
        // buffer holds.
        silence_.assign(samples, 0.0f);
        buffer.samples = silence_.data();
      } else if (source_channels_ != format_.channels) {
        // Keep each frame's first channels; the others are dropped.
        const auto* source = reinterpret_cast<const float*>(data);
        remix_.resize(samples);
        for (std::size_t frame = 0; frame < frames; ++frame) {
          for (std::uint32_t channel = 0; channel < format_.channels; ++channel) {
            // E.g. with 6 source channels and 2 wanted, frame 3 takes source[18] and source[19].
            remix_[frame * format_.channels + channel] = source[frame * source_channels_ + channel];
          }
        }
        buffer.samples = remix_.data();
      } else {
        // Points straight into the device buffer, valid only until ReleaseBuffer below.
        buffer.samples = reinterpret_cast<const float*>(data);
      }
      // The callback must be done with the samples before ReleaseBuffer hands the buffer back;
      // silence_ and remix_ are also reused by the next packet.
      if (callback_) callback_(buffer);
      LOMUND_WARN_IF_FAILED(capture_->ReleaseBuffer(frames));
      if (Failed(capture_->GetNextPacketSize(&packet))) break;
      // The clock's count is checked against played_to only once nothing more is waiting.
      if (packet == 0) clock.Drained(played_to);
    }
  }
}

AudioClientPtr ActivateDeviceLoopback() {
  AudioClientPtr client;
  // Enumeration and activation are one step here, failing where activation does.
  CheckHrAs(ActivateDeviceClient(&client, kActivationTimeoutMs),
            "device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.put()))");
  return client;
}

AudioClientPtr ActivateProcessLoopback(std::uint32_t process_id) {
  AudioClientPtr client;
  // Starting never fails here; every failure, the time-out included, is the
  // activation's result, which the wait reports.
  CheckHrAs(ActivateProcessClient(process_id, &client, kActivationTimeoutMs), "handler->Wait(2000)");
  // A successful wait that yields no client is still refused.
  LOMUND_CHECK(client != nullptr, "process loopback activation returned no client");
  return client;
}

}  // namespace

std::unique_ptr<IAudioCapturer> CreateProcessLoopbackCapturer(std::uint32_t process_id, const AudioFormat& format) {
  AudioClientPtr client = ActivateProcessLoopback(process_id);
  const WaveFormat wave = MakeFloatWaveFormat(format);
  // Process loopback asks for the wanted float format with no conversion flags and no remix
  // (source channels 0).
  LOMUND_CHECK_HR(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration, 0, &wave, nullptr));
  return std::make_unique<WasapiCapturer>(std::move(client), format, true,
                                          fmt::format("process {} loopback", process_id), 0);
}

std::unique_ptr<IAudioCapturer> CreateDeviceLoopbackCapturer(const AudioFormat& format,
                                                             const DeviceActivator& activate) {
  const std::string name = "whole-device loopback";
  AudioClientPtr client = activate();
  const WaveFormat wave = MakeFloatWaveFormat(format);
  // The first try asks the server to convert the device's mix to the wanted float format.
  const HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, kConvertingLoopbackFlags, kBufferDuration, 0,
                                        &wave, nullptr);
  if (Succeeded(hr)) return std::make_unique<WasapiCapturer>(std::move(client), format, false, name, 0);

  LOMUND_LOG_WARN(
      "the output device would not resample to {} Hz (0x{:08X}); falling back to its own mix format, and a viewer "
      "may get the pitch wrong",
      format.sample_rate, static_cast<std::uint32_t>(hr));
  // A fresh client from activate replaces the one that refused, and this one takes the device's
  // mix format as it is.
  client = activate();
  WaveFormat* raw = nullptr;
  LOMUND_CHECK_HR(client->GetMixFormat(&raw));
  // The mix format is owned from here and freed when mix goes out of scope.
  const std::unique_ptr<WaveFormat> mix(raw);
  LOMUND_CHECK(mix != nullptr, "the default output device reported no mix format");
  const bool is_float = IsFloatFormat(*mix);
  // Only float mixes are accepted, as the capture loop reads every buffer as floats.
  LOMUND_CHECK(is_float,
               "the default PulseAudio sink's monitor delivers {}-bit samples in a format we do not read; lomund "
               "reads 32-bit float samples",
               mix->bits_per_sample);
  LOMUND_CHECK_HR(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration, 0, mix.get(), nullptr));
  // At most two channels are delivered: e.g. a 6-channel mix at 44100 Hz gives 44100 Hz stereo
  // with source_channels 6, so the loop keeps channels 0 and 1; the rate is the mix's, not the one
  // asked for.
  const AudioFormat delivered{mix->samples_per_sec, std::min<std::uint32_t>(mix->channels, 2)};
  return std::make_unique<WasapiCapturer>(std::move(client), delivered, false, name, mix->channels);
}

std::unique_ptr<IAudioCapturer> CreateDeviceLoopbackCapturer(const AudioFormat& format) {
  return CreateDeviceLoopbackCapturer(format, ActivateDeviceLoopback);
}

std::unique_ptr<IAudioCapturer> CreateAudioCapturer(std::uint32_t process_id, const AudioFormat& format) {
  try {
    // Any std::exception on the process path falls through to whole-device loopback; failures
    // there reach the caller.
    return CreateProcessLoopbackCapturer(process_id, format);
  } catch (const std::exception& e) {
    LOMUND_LOG_WARN("process loopback unavailable ({})", e.what());
    LOMUND_LOG_WARN(
        "falling back to whole-device loopback. This captures EVERYTHING the machine is playing, including voice "
        "chat, not just the shared application.");
  }
  return CreateDeviceLoopbackCapturer(format);
}

}  // namespace lomund::capture
