#pragma once
// Reads a rectangle of a window or pixmap into a BGRA texture: through a
// shared-memory segment when the server offers MIT-SHM, else GetImage.

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

#include "lomund/platform/gfx/device.h"
#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

// True when the server's 24- and 32-bit images are 32 bits a pixel, least
// significant byte first: bytes B, G, R, X in memory.
bool HasBgrxImages(Connection& connection);

class ImageGrabber {
 public:
  explicit ImageGrabber(Connection& connection);
  ~ImageGrabber();
  ImageGrabber(const ImageGrabber&) = delete;
  ImageGrabber& operator=(const ImageGrabber&) = delete;

  // Fills `texture` (BGRA, the rectangle's size) from the drawable. Returns 0,
  // or the X error code (XCB_MATCH, XCB_DRAWABLE, ...) of a failed read.
  int Grab(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, gfx::Texture2D& texture);
  bool uses_shm() const noexcept { return use_shm_; }

 private:
  bool EnsureSegment(std::size_t size);
  void ReleaseSegment();
  int GrabShm(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, gfx::Texture2D& texture);
  int GrabPlain(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, gfx::Texture2D& texture);

  Connection& connection_;
  bool use_shm_ = false;
  std::uint32_t segment_ = 0;  // the server's id of the attached segment; 0 when none
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace lomund::platform::x11
