#pragma once
// The video capturer of a share: one top-level window or one monitor, each
// new frame handed as a BGRA texture to a callback on the capture thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lomund/capture/handles.h"
#include "lomund/platform/gfx/device.h"
#include "lomund/platform/gfx/rect.h"
#include "lomund/platform/portal/screen_cast.h"

namespace lomund::capture {

struct CaptureTarget {
  // Window and Monitor keep the values 0 and 1 that are stored elsewhere.
  enum class Kind : std::int32_t { Window = 0, Monitor = 1, PortalSource = 2 };
  Kind kind = Kind::Window;
  HWND window = nullptr;
  HMONITOR monitor = nullptr;
  // PortalSource: a screen cast the desktop's portal has started.
  std::shared_ptr<platform::portal::ScreenCast> screen_cast;
  bool show_border = false;  // X11 draws no capture border; kept for the start line
  bool show_cursor = false;
};

struct CapturedFrame {
  platform::gfx::Texture2D* texture = nullptr;  // BGRA, lent for the callback only
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t timestamp = 0;  // steady clock, 100 ns units
  // The part of the picture that may differ from the capturer's previous
  // frame: all of it unless the capturer knows better.
  platform::gfx::Rect changed = platform::gfx::kWholePicture;
};

class ICapturer {
 public:
  using FrameCallback = std::function<void(const CapturedFrame&)>;

  virtual ~ICapturer() = default;
  // Frames go to `callback` on the capture thread, under the capturer's lock:
  // the callback must not stop its own capturer. A second call does nothing.
  virtual void Start(FrameCallback callback) = 0;
  // Once it returns, the callback is not running and is not called again.
  virtual void Stop() = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual const std::string& name() const = 0;
  // False once the window or monitor has gone (a portal source: once the
  // desktop ended the cast); never true again.
  virtual bool alive() const = 0;
};

// The most pictures a second a capturer takes unless told otherwise: a
// screen's refresh rate.
constexpr std::uint32_t kFullCaptureRate = 60;

// Takes at most `frame_rate` pictures a second: a share needs no more than
// its own frame rate, and each picture taken costs the display server a copy
// of the target. Throws lomund::Error when the target cannot be captured. A
// portal source is captured as CreatePortalCapturer does.
std::unique_ptr<ICapturer> CreateWgcCapturer(platform::gfx::Device* device, const CaptureTarget& target,
                                             std::uint32_t frame_rate = kFullCaptureRate);
// The pictures of a started screen cast; the size is the portal's until the
// first picture says otherwise. Throws lomund::Error when the cast has not
// started or its PipeWire remote was taken already.
std::unique_ptr<ICapturer> CreatePortalCapturer(platform::gfx::Device* device,
                                                std::shared_ptr<platform::portal::ScreenCast> screen_cast);
// Whether this display can be captured: 32-bit BGRX images, Composite,
// XFixes and RandR 1.5.
bool IsCaptureSupported();

}  // namespace lomund::capture
