#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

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
class PortalCapturer final : public ICapturer {
 public:
  PortalCapturer(platform::gfx::Device* device, std::shared_ptr<portal::ScreenCast> screen_cast);
  ~PortalCapturer() override;

  void Start(FrameCallback callback) override;
  void Stop() override;
  std::uint32_t width() const override { return width_.load(); }
  std::uint32_t height() const override { return height_.load(); }
  const std::string& name() const override { return name_; }
  bool alive() const override { return alive_.load(); }

 private:
  void OnFrame(const portal::StreamFrame& frame);
  void OnEnded();

  platform::gfx::Device* device_;
  std::shared_ptr<portal::ScreenCast> screen_cast_;
  std::string name_ = "screen cast";
  int fd_;
  std::unique_ptr<portal::PipeWireStream> stream_;
  FrameCallback callback_;
  std::mutex mutex_;  // guards callback_
  std::atomic<std::uint32_t> width_{0};
  std::atomic<std::uint32_t> height_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> alive_{true};
};

PortalCapturer::PortalCapturer(platform::gfx::Device* device, std::shared_ptr<portal::ScreenCast> screen_cast)
    : device_(device), screen_cast_(std::move(screen_cast)), fd_(screen_cast_->TakePipeWireFd()) {
  LOMUND_CHECK(fd_ >= 0, "the screen cast has not started, or is captured already");
  const portal::SourceDescription& source = screen_cast_->source();
  if (source.has_size) {
    width_ = source.width;
    height_ = source.height;
  }
  screen_cast_->SetEndedHandler([this] { OnEnded(); });
}

PortalCapturer::~PortalCapturer() {
  Stop();
  screen_cast_->SetEndedHandler(nullptr);
  if (fd_ >= 0) ::close(fd_);
}

void PortalCapturer::Start(FrameCallback callback) {
  LOMUND_CHECK(callback != nullptr, "a capturer needs somewhere to send frames");
  if (started_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  stream_ = std::make_unique<portal::PipeWireStream>(
      std::exchange(fd_, -1), screen_cast_->source().node_id,
      [this](const portal::StreamFrame& frame) { OnFrame(frame); }, [this] { OnEnded(); });
  LOMUND_LOG_INFO("{} at {}x{} (node {})", name_, width_.load(), height_.load(), screen_cast_->source().node_id);
}

void PortalCapturer::OnFrame(const portal::StreamFrame& frame) {
  if (!started_.load() || !alive_.load()) return;
  if (frame.width != width_.load() || frame.height != height_.load()) {
    LOMUND_LOG_INFO("{} resized {}x{} -> {}x{}", name_, width_.load(), height_.load(), frame.width, frame.height);
    width_ = frame.width;
    height_ = frame.height;
  }
  platform::gfx::TexturePtr texture;
  const std::span<std::uint8_t> memory(frame.data, std::size_t{frame.stride} * frame.height);
  if (Failed(device_->WrapTexture2D(frame.width, frame.height, frame.stride, memory, &texture))) return;
  const CapturedFrame captured{texture.get(), frame.width, frame.height, frame.timestamp};
  std::lock_guard lock(mutex_);
  if (callback_) callback_(captured);
}

void PortalCapturer::OnEnded() {
  if (!alive_.exchange(false)) return;
  LOMUND_LOG_INFO("{} closed", name_);
}

void PortalCapturer::Stop() {
  if (!started_.exchange(false)) return;
  if (stream_) stream_->Stop();
  std::lock_guard lock(mutex_);
  callback_ = nullptr;
}

}  // namespace

std::unique_ptr<ICapturer> CreatePortalCapturer(platform::gfx::Device* device,
                                                std::shared_ptr<platform::portal::ScreenCast> screen_cast) {
  LOMUND_CHECK(device != nullptr, "capture needs a texture device");
  LOMUND_CHECK(screen_cast != nullptr, "no screen cast to capture");
  return std::make_unique<PortalCapturer>(device, std::move(screen_cast));
}

}  // namespace lomund::capture
