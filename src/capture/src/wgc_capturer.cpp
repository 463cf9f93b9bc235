/*
 * Captures an X11 window or monitor through a frame pool, and sends screen-cast sources to the
 * portal capturer instead. The constructor checks display support and the target, builds the
 * capture item, reads its size and hooks its closed handler. Start makes a free-threaded pool at
 * that size and frame rate. OnFrameArrived delivers pool frames whose size matches and uses the
 * others to resize the pool. Stop closes and frees the pool, then drops the callback.
 */
#include "capturer_base.h"
#include "lomund/capture/capturer.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/platform/x11/capture_item.h"
#include "lomund/platform/x11/capture_support.h"
#include "lomund/platform/x11/frame_pool.h"
#include "lomund/platform/x11/window_facts.h"

namespace {

constexpr int FALSE = 0;

// Whether a window still exists.
int IsWindow(lomund::capture::HWND window) {
  // Gives 1 or 0 so that the constructor's check can compare against FALSE.
  return lomund::platform::x11::WindowExists(lomund::capture::WindowId(window)) ? 1 : 0;
}

}  // namespace

namespace lomund::capture {
namespace {

namespace x11 = platform::x11;

constexpr int kBufferCount = 2;
// HRESULT of a display error, for the "could not start capture" text.
constexpr std::uint32_t kDisplayFailure = 0x80004005;

class X11Capturer final : public CapturerBase {
 public:
  X11Capturer(platform::gfx::Device* device, const CaptureTarget& target, std::uint32_t frame_rate);
  ~X11Capturer() override;

  void Start(FrameCallback callback) override;
  void Stop() override;

 private:
  void OnFrameArrived(x11::FramePool& pool);

  platform::gfx::Device* device_;
  CaptureTarget target_;
  std::uint32_t frame_rate_;
  std::shared_ptr<x11::CaptureItem> item_;
  std::unique_ptr<x11::FramePool> pool_;
};

X11Capturer::X11Capturer(platform::gfx::Device* device, const CaptureTarget& target, std::uint32_t frame_rate)
    : device_(device), target_(target), frame_rate_(frame_rate) {
  LOMUND_CHECK(IsCaptureSupported(),
               "screen capture needs an X display with Composite 0.2, XFixes, RandR 1.5 and 32-bit BGRX "
               "pictures; this one lacks them");
  if (target.kind == CaptureTarget::Kind::Window) {
    LOMUND_CHECK(target.window != nullptr, "no window to capture");
    // Checked before the item is built, so a window that is already gone fails here with its own
    // message.
    LOMUND_CHECK(::IsWindow(target.window) != FALSE, "that window no longer exists");
    item_ = x11::CaptureItem::ForWindow(WindowId(target.window));
    x11::Connection connection;
    name_ = x11::ReadWindowTitle(connection, WindowId(target.window));
  } else {
    LOMUND_CHECK(target.monitor != nullptr, "no monitor to capture");
    item_ = x11::CaptureItem::ForMonitor(MonitorAtom(target.monitor));
    name_ = "monitor";
  }
  const x11::Rectangle bounds = item_->Bounds();
  width_ = bounds.width;
  height_ = bounds.height;
  // A zero width or height is refused here, so Start never makes a pool at a zero size.
  LOMUND_CHECK(width_ > 0 && height_ > 0, "the capture target reported a zero size");
  // The handler only logs and clears alive_; the capturer stays started until Stop.
  item_->SetClosedHandler([this] {
    LOMUND_LOG_INFO("{} closed", name_);
    alive_ = false;
  });
  if (item_->closed()) alive_ = false;  // gone between the check and the handler
}

X11Capturer::~X11Capturer() {
  Stop();
  // Cleared after Stop so a late close cannot reach a destroyed capturer.
  if (item_) item_->SetClosedHandler(nullptr);
}

void X11Capturer::Start(FrameCallback callback) {
  if (!BeginStart(std::move(callback))) return;
  // A new pool is made on each Start at the current size, since Stop frees the old one.
  pool_ = x11::FramePool::CreateFreeThreaded(device_, item_, kBufferCount, width_.load(), height_.load(),
                                             frame_rate_);
  pool_->SetFrameArrived([this](x11::FramePool& pool) { OnFrameArrived(pool); });
  // The cursor can be drawn or left out; X11 has no capture border, so the
  // border stays absent whatever show_border asks.
  pool_->StartCapture(target_.show_cursor);
  LOMUND_LOG_INFO("{} at {}x{}{}", name_, width_.load(), height_.load(),
                  target_.show_border ? "" : " (capture border suppressed)");
}

void X11Capturer::OnFrameArrived(x11::FramePool& pool) {
  if (!started_.load()) return;
  const std::optional<x11::PoolFrame> frame = pool.TryGetNextFrame();
  if (!frame) return;
  const std::uint32_t width = width_.load();
  const std::uint32_t height = height_.load();
  if (frame->content_width == width && frame->content_height == height) {
    // A frame of the right size but without a texture is dropped.
    if (frame->texture == nullptr) return;
    Deliver(CapturedFrame{frame->texture, width, height, frame->timestamp, frame->changed});
  } else if (frame->content_width != 0 && frame->content_height != 0) {
    LOMUND_LOG_INFO("{} resized {}x{} -> {}x{}", name_, width, height, frame->content_width, frame->content_height);
    width_ = frame->content_width;
    height_ = frame->content_height;
    pool.Recreate(frame->content_width, frame->content_height);
  }
}

void X11Capturer::Stop() {
  if (!BeginStop()) return;
  // The pool's thread is joined only when it was started.
  if (pool_) {
    pool_->Close();
    pool_.reset();
  }
  DropCallback();
}

}  // namespace

bool IsCaptureSupported() { return x11::DisplaySupportsCapture(); }

std::unique_ptr<ICapturer> CreateWgcCapturer(platform::gfx::Device* device, const CaptureTarget& target,
                                             std::uint32_t frame_rate) {
  LOMUND_CHECK(device != nullptr, "capture needs a texture device");
  // Portal sources are routed before the frame-rate check, so they need no frame rate.
  if (target.kind == CaptureTarget::Kind::PortalSource) return CreatePortalCapturer(device, target.screen_cast);
  LOMUND_CHECK(frame_rate > 0, "a capturer needs a frame rate");
  try {
    return std::make_unique<X11Capturer>(device, target, frame_rate);
  } catch (const x11::X11Error& e) {
    // X errors from the constructor become a failure carrying their text; other exceptions pass
    // through unchanged.
    LOMUND_FAIL("could not start capture: {} ({:#010x})", e.what(), kDisplayFailure);
  }
}

}  // namespace lomund::capture
