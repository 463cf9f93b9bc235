#pragma once
// The process-wide media runtime and the H.264 encoder: NV12 pictures (in
// memory or as textures of the graphics device) into Annex B access units at a
// constant bit rate, low latency, no B-frames and a fixed keyframe spacing.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lomund/encode/encoded_media.h"
#include "lomund/platform/gfx/device.h"

namespace lomund::encode {

// Starts the media runtime for the life of the object. `main` makes one.
class MediaFoundationRuntime {
 public:
  MediaFoundationRuntime();
  ~MediaFoundationRuntime();
  MediaFoundationRuntime(const MediaFoundationRuntime&) = delete;
  MediaFoundationRuntime& operator=(const MediaFoundationRuntime&) = delete;

 private:
  bool com_initialised_ = false;
};

enum class H264Profile : std::uint32_t { Baseline = 0, Main = 1, High = 2 };

struct H264EncoderConfig {
  std::uint32_t width = 0;   // even
  std::uint32_t height = 0;  // even
  std::uint32_t fps_numerator = 30;
  std::uint32_t fps_denominator = 1;
  std::uint32_t bitrate_bps = 0;
  std::uint32_t keyframe_interval_seconds = 2;
  H264Profile profile = H264Profile::Main;
  bool prefer_hardware = false;
  platform::gfx::Device* device = nullptr;  // of the textures to encode; null: memory input only
};

class H264Encoder {
 public:
  virtual ~H264Encoder() = default;
  // One NV12 picture of width x height x 3 / 2 bytes. Appends every access
  // unit the encoder releases to `out`.
  virtual void Encode(std::span<const std::uint8_t> nv12, std::int64_t pts_100ns, std::vector<EncodedFrame>& out) = 0;
  // One NV12 texture of the configured size on the configured device; only
  // when gpu_input(). The encoder reads the texture in place and holds a
  // reference to it for as long as it may read it, which can outlast the
  // call (an encoder with pictures in flight): write the texture again only
  // once every reference the encoder was given has been dropped.
  virtual void EncodeTexture(const platform::gfx::TexturePtr& texture, std::int64_t pts_100ns,
                             std::vector<EncodedFrame>& out) = 0;
  virtual bool gpu_input() const = 0;
  // Ends the input and appends every access unit still inside.
  virtual void Drain(std::vector<EncodedFrame>& out) = 0;
  // Makes the next submitted picture a keyframe. Any thread may call it.
  virtual void RequestKeyframe() = 0;
  // SPS and PPS as last reported; valid until the next Encode or Drain.
  virtual std::span<const std::uint8_t> sequence_header() const = 0;
  virtual bool hardware() const = 0;
  virtual const std::string& name() const = 0;
};

// Throws lomund::Error on a bad configuration or when no encoder can be set up.
std::unique_ptr<H264Encoder> CreateH264Encoder(const H264EncoderConfig& config);

}  // namespace lomund::encode
