#pragma once
// Still pictures of monitors and windows for thumbnails: B, G, R, X bytes,
// tightly packed. With MIT-SHM the server writes them into one shared
// segment kept from grab to grab; without (a server on another machine) they
// come in GetImage's reply.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

class SharedSegment;

// Pixels owned by the grabber; valid until its next grab.
struct PreviewPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* bgrx = nullptr;  // width * height * 4 bytes
};

class PreviewGrabber {
 public:
  enum class Transfer { SharedMemory, GetImage };

  // `allow_shared_memory` false reads with GetImage even where the server
  // could share memory.
  explicit PreviewGrabber(Connection& connection, bool allow_shared_memory = true);
  ~PreviewGrabber();
  PreviewGrabber(const PreviewGrabber&) = delete;
  PreviewGrabber& operator=(const PreviewGrabber&) = delete;

  // Nullopt for an unknown monitor, an empty rectangle, a server whose images
  // are not 32-bit BGRX, or a failed read.
  std::optional<PreviewPixels> GrabMonitor(xcb_atom_t monitor);
  // Nullopt for a window that is gone, unmapped (BadMatch) or empty. Parts
  // covered by other windows are whatever the server has there.
  std::optional<PreviewPixels> GrabWindow(xcb_window_t window);

  // How the next grab is read; shared memory falls back to GetImage for good
  // once the server refuses a segment.
  Transfer transfer() const noexcept { return use_shm_ ? Transfer::SharedMemory : Transfer::GetImage; }

 private:
  std::optional<PreviewPixels> GrabRectangle(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                             std::uint16_t width, std::uint16_t height);
  std::optional<PreviewPixels> ReadShared(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                          std::uint16_t width, std::uint16_t height);
  std::optional<PreviewPixels> ReadReply(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                         std::uint16_t width, std::uint16_t height);

  Connection& connection_;
  bool bgrx_images_;
  bool use_shm_;
  // Grown to the largest picture read so far.
  std::unique_ptr<SharedSegment> segment_;
  // The last GetImage reply, which the returned pixels point into.
  Reply<xcb_get_image_reply_t> reply_;
};

}  // namespace lomund::platform::x11
