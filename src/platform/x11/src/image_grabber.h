#pragma once
// Reads a rectangle of a window or pixmap into a BGRA texture. With MIT-SHM
// the texture lies in memory shared with the server, which writes the
// picture straight into it; without, GetImage's reply is copied in.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

#include "lomund/platform/gfx/device.h"
#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

// True when the server's 24- and 32-bit images are 32 bits a pixel, least
// significant byte first: bytes B, G, R, X in memory.
bool HasBgrxImages(Connection& connection);

class SharedSegment;

// A texture the grabber fills; with MIT-SHM its memory is a shared segment.
class GrabBuffer {
 public:
  ~GrabBuffer();
  GrabBuffer(const GrabBuffer&) = delete;
  GrabBuffer& operator=(const GrabBuffer&) = delete;

  gfx::Texture2D& texture() const noexcept { return *texture_; }

 private:
  friend class ImageGrabber;
  GrabBuffer();

  // Null without MIT-SHM; the texture then has memory of its own.
  std::unique_ptr<SharedSegment> segment_;
  gfx::TexturePtr texture_;
};

class ImageGrabber {
 public:
  explicit ImageGrabber(Connection& connection);

  // Null when the device refuses the size.
  std::unique_ptr<GrabBuffer> CreateBuffer(gfx::Device& device, std::uint32_t width, std::uint32_t height);
  // Asks for the buffer's picture (its texture's size) from the drawable at
  // x, y; Collect waits for it. Requests sent in between share the round
  // trip. Every read asked for is collected.
  struct Pending {
    unsigned int sequence;
    GrabBuffer* buffer;
  };
  Pending Ask(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, GrabBuffer& buffer);
  // Fills the buffer. Returns 0, or the X error code (XCB_MATCH,
  // XCB_DRAWABLE, ...) of a failed read.
  int Collect(const Pending& read);

 private:
  Connection& connection_;
  bool use_shm_ = false;
};

}  // namespace lomund::platform::x11
