/*
 * Reads a monitor, a window or a rectangle of a drawable as 32-bit BGRX pixels. Each grab takes
 * one of two paths: with MIT-SHM the server writes into a shared segment that is kept and grown
 * across grabs; otherwise a GetImage reply kept in reply_ holds the pixels. The pixels returned
 * point into that segment or reply, so they last only until the next grab.
 */
#include "lomund/platform/x11/preview_grab.h"

#include <xcb/shm.h>

#include <cstdlib>

#include "image_grabber.h"
#include "lomund/platform/x11/monitors.h"
#include "shared_segment.h"

namespace lomund::platform::x11 {
namespace {

constexpr std::uint32_t kAllPlanes = ~0u;

bool IsBgrxDepth(std::uint8_t depth) { return depth == 24 || depth == 32; }

}  // namespace

PreviewGrabber::PreviewGrabber(Connection& connection, bool allow_shared_memory)
    : connection_(connection),
      bgrx_images_(HasBgrxImages(connection)),
      use_shm_(allow_shared_memory && SharedMemoryReachable(connection)) {}

PreviewGrabber::~PreviewGrabber() = default;

std::optional<PreviewPixels> PreviewGrabber::GrabMonitor(xcb_atom_t monitor) {
  if (monitor == XCB_ATOM_NONE) return std::nullopt;
  // The monitors are asked for afresh each time, so the current place and size are read.
  const std::optional<MonitorFacts> facts = FindMonitor(connection_, monitor);
  if (!facts) return std::nullopt;
  return GrabRectangle(connection_.root(), facts->x, facts->y, facts->width, facts->height);
}

std::optional<PreviewPixels> PreviewGrabber::GrabWindow(xcb_window_t window) {
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection_.get(), xcb_get_geometry(connection_.get(), window), &error));
  std::free(error);
  if (!geometry) return std::nullopt;
  // Read from the window itself, so its origin is 0, 0 wherever it lies on screen.
  return GrabRectangle(window, 0, 0, geometry->width, geometry->height);
}

std::optional<PreviewPixels> PreviewGrabber::GrabRectangle(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                                           std::uint16_t width, std::uint16_t height) {
  // Without BGRX images the 4 bytes a pixel assumed below would not hold, so nothing is grabbed.
  if (width == 0 || height == 0 || !bgrx_images_) return std::nullopt;
  // Frees the previous reply; pixels handed out from it are gone from here on.
  reply_.reset();
  // Four bytes a pixel: 1920 by 1080 needs 8,294,400 bytes.
  const std::size_t size = std::size_t{width} * height * 4;
  if (use_shm_ && (segment_ == nullptr || segment_->size() < size)) {
    // The old segment goes before the new one is made, so only one is held; a smaller grab keeps
    // the bigger segment.
    segment_.reset();
    segment_ = SharedSegment::Attach(connection_, size);
    use_shm_ = segment_ != nullptr;
  }
  return use_shm_ ? ReadShared(drawable, x, y, width, height) : ReadReply(drawable, x, y, width, height);
}

std::optional<PreviewPixels> PreviewGrabber::ReadShared(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                                        std::uint16_t width, std::uint16_t height) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      connection_.get(),
      xcb_shm_get_image(connection_.get(), drawable, x, y, width, height, kAllPlanes, XCB_IMAGE_FORMAT_Z_PIXMAP,
                        segment_->id(), 0),
      &error));
  std::free(error);
  // The server writes the picture at offset 0 of the segment.
  if (!reply || !IsBgrxDepth(reply->depth)) return std::nullopt;
  return PreviewPixels{width, height, segment_->memory()};
}

std::optional<PreviewPixels> PreviewGrabber::ReadReply(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                                       std::uint16_t width, std::uint16_t height) {
  xcb_generic_error_t* error = nullptr;
  reply_.reset(xcb_get_image_reply(
      connection_.get(),
      xcb_get_image(connection_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, kAllPlanes), &error));
  std::free(error);
  const std::size_t size = std::size_t{width} * height * 4;
  // A reply shorter than width times height times 4 bytes would leave the reader short.
  if (!reply_ || !IsBgrxDepth(reply_->depth) ||
      static_cast<std::size_t>(xcb_get_image_data_length(reply_.get())) < size) {
    return std::nullopt;
  }
  return PreviewPixels{width, height, xcb_get_image_data(reply_.get())};
}

}  // namespace lomund::platform::x11
