#pragma once
// The sound server's loopback as an audio client: initialise with a wave
// format, start, and read packets of interleaved samples after each signal of
// the event. Backed by PulseAudio (or PipeWire's PulseAudio server); tests
// may supply their own client.

#include <cstdint>
#include <memory>

#include "lomund/hresult.h"
#include "lomund/platform/audio/audio_event.h"

namespace lomund::platform::audio {

using REFERENCE_TIME = std::int64_t;  // 100 ns units

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

enum class SubFormat : std::uint8_t { None, Pcm, IeeeFloat };

struct WaveFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t cb_size = 0;                   // bytes of extension; 22 for the extensible form
  SubFormat sub_format = SubFormat::None;      // the extensible form's sub-format
};

enum AUDCLNT_SHAREMODE : std::uint32_t { AUDCLNT_SHAREMODE_SHARED = 0 };
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

// Reading the packets of an initialised client.
class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  // Frames in the next packet; 0 when none is waiting.
  virtual HRESULT GetNextPacketSize(std::uint32_t* frames) = 0;
  // The next packet, lent until ReleaseBuffer; AUDCLNT_S_BUFFER_EMPTY when
  // there is none. `qpc_position` (may be null) receives when the packet's
  // first sample is played: the steady clock in 100 ns units. The device
  // position is not kept (0).
  virtual HRESULT GetBuffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                            std::uint64_t* device_position, std::uint64_t* qpc_position) = 0;
  virtual HRESULT ReleaseBuffer(std::uint32_t frames) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, std::uint32_t flags, REFERENCE_TIME buffer_duration,
                             REFERENCE_TIME periodicity, const WaveFormat* format, const void* session) = 0;
  // The device's own format, allocated with new; the caller deletes it.
  virtual HRESULT GetMixFormat(WaveFormat** format) = 0;
  // The client's reading side; it lives as long as the client.
  virtual HRESULT GetService(AudioCaptureClient** capture) = 0;
  // The event is set whenever a packet arrives, until Stop.
  virtual HRESULT SetEventHandle(AudioEvent* event) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
};

using AudioClientPtr = std::unique_ptr<AudioClient>;

// A client on the monitor of the default output; the connection to the
// server is given `timeout_ms`.
HRESULT ActivateDeviceClient(AudioClientPtr* client, int timeout_ms);
// A client on the sound of one process tree: every stream the process or one
// of its descendants plays, each read from its own monitor and mixed, streams
// that start later included. Fails when the process does not exist.
HRESULT ActivateProcessClient(std::uint32_t pid, AudioClientPtr* client, int timeout_ms);

}  // namespace lomund::platform::audio
