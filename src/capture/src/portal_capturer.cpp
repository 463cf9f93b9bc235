/*
 * Captures a desktop screen cast's PipeWire stream. The constructor takes the cast's PipeWire
 * descriptor and size. Start hands the descriptor to a new stream, whose callbacks wrap each
 * picture as a texture and deliver it. Stop stops the stream and drops the callback. The cast's
 * end handler and the stream's end callback both mark the capturer not alive, and only the first
 * of them logs.
 */
#include <unistd.h>

#include <utility>

#include "capturer_base.h"
#include "lomund/capture/capturer.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/platform/portal/pipewire_stream.h"

namespace lomund::capture {
namespace {

namespace portal = platform::portal;

// Hands each picture of the cast's PipeWire stream on as it comes, wrapped
// as a texture over the stream's buffer: the desktop sends pictures only
// when something changed, and the share's encode loop repeats the last one.
class PortalCapturer final : public CapturerBase {
 public:
  PortalCapturer(platform::gfx::Device* device, std::shared_ptr<portal::ScreenCast> screen_cast);
  ~PortalCapturer() override;

  void Start(FrameCallback callback) override;
  void Stop() override;

 private:
  void OnFrame(const portal::StreamFrame& frame);
  void OnEnded();

  platform::gfx::Device* device_;
  std::shared_ptr<portal::ScreenCast> screen_cast_;
  int fd_;
  std::unique_ptr<portal::PipeWireStream> stream_;
};

PortalCapturer::PortalCapturer(platform::gfx::Device* device, std::shared_ptr<portal::ScreenCast> screen_cast)
    : device_(device), screen_cast_(std::move(screen_cast)), fd_(screen_cast_->TakePipeWireFd()) {
  LOMUND_CHECK(fd_ >= 0, "the screen cast has not started, or is captured already");
  name_ = "screen cast";
  const portal::SourceDescription& source = screen_cast_->source();
  // Without a reported size, width and height stay 0 until the first picture sets them.
  if (source.has_size) {
    width_ = source.width;
    height_ = source.height;
  }
  screen_cast_->SetEndedHandler([this] { OnEnded(); });
}

PortalCapturer::~PortalCapturer() {
  Stop();
  // Cleared after Stop so the cast can no longer call OnEnded on a destroyed capturer.
  screen_cast_->SetEndedHandler(nullptr);
  // Still owned only when Start never ran; Start leaves -1 here.
  if (fd_ >= 0) ::close(fd_);
}

void PortalCapturer::Start(FrameCallback callback) {
  if (!BeginStart(std::move(callback))) return;
  // std::exchange leaves fd_ at -1, so the destructor does not close the descriptor the stream now
  // holds.
  stream_ = std::make_unique<portal::PipeWireStream>(
      std::exchange(fd_, -1), screen_cast_->source().node_id,
      [this](const portal::StreamFrame& frame) { OnFrame(frame); }, [this] { OnEnded(); });
  LOMUND_LOG_INFO("{} at {}x{} (node {})", name_, width_.load(), height_.load(), screen_cast_->source().node_id);
}

void PortalCapturer::OnFrame(const portal::StreamFrame& frame) {
  if (!started_.load() || !alive_.load()) return;
  // The new size is taken from the picture itself, and the picture is still delivered.
  if (frame.width != width_.load() || frame.height != height_.load()) {
    LOMUND_LOG_INFO("{} resized {}x{} -> {}x{}", name_, width_.load(), height_.load(), frame.width, frame.height);
    width_ = frame.width;
    height_ = frame.height;
  }
  platform::gfx::TexturePtr texture;
  // The buffer spans stride times height bytes, e.g. 7680 × 1080 = 8,294,400 for a 1920-wide
  // picture at 4 bytes per pixel.
  const std::span<std::uint8_t> memory(frame.data, std::size_t{frame.stride} * frame.height);
  // A picture that cannot be wrapped is dropped; the texture lives until this function returns, so
  // it outlasts Deliver.
  if (Failed(device_->WrapTexture2D(frame.width, frame.height, frame.stride, memory, &texture))) return;
  Deliver(CapturedFrame{texture.get(), frame.width, frame.height, frame.timestamp});
}

void PortalCapturer::OnEnded() {
  // exchange makes the log happen once, even when both the cast and the stream report the end.
  if (!alive_.exchange(false)) return;
  LOMUND_LOG_INFO("{} closed", name_);
}

void PortalCapturer::Stop() {
  if (!BeginStop()) return;
  if (stream_) stream_->Stop();
  DropCallback();
}

}  // namespace

std::unique_ptr<ICapturer> CreatePortalCapturer(platform::gfx::Device* device,
                                                std::shared_ptr<platform::portal::ScreenCast> screen_cast) {
  LOMUND_CHECK(device != nullptr, "capture needs a texture device");
  LOMUND_CHECK(screen_cast != nullptr, "no screen cast to capture");
  return std::make_unique<PortalCapturer>(device, std::move(screen_cast));
}

}  // namespace lomund::capture
