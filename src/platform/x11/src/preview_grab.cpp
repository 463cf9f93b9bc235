#include "lomund/platform/x11/preview_grab.h"

#include <cstdlib>

#include "lomund/platform/x11/image_grabber.h"
#include "lomund/platform/x11/monitors.h"

namespace lomund::platform::x11 {
namespace {

std::optional<PreviewPixels> GrabRectangle(Connection& connection, xcb_drawable_t drawable, std::int16_t x,
                                           std::int16_t y, std::uint16_t width, std::uint16_t height) {
  if (width == 0 || height == 0 || !HasBgrxImages(connection)) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      connection.get(), xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u),
      &error));
  std::free(error);
  if (!reply || (reply->depth != 24 && reply->depth != 32)) return std::nullopt;
  const std::size_t size = std::size_t{width} * height * 4;
  if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < size) return std::nullopt;
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  return PreviewPixels{width, height, std::vector<std::uint8_t>(data, data + size)};
}

}  // namespace

std::optional<PreviewPixels> GrabMonitorPixels(Connection& connection, xcb_atom_t monitor) {
  if (monitor == XCB_ATOM_NONE) return std::nullopt;
  const std::optional<MonitorFacts> facts = FindMonitor(connection, monitor);
  if (!facts) return std::nullopt;
  return GrabRectangle(connection, connection.root(), facts->x, facts->y, facts->width, facts->height);
}

std::optional<PreviewPixels> GrabWindowPixels(Connection& connection, xcb_window_t window) {
  if (window == XCB_WINDOW_NONE) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection.get(), xcb_get_geometry(connection.get(), window), &error));
  std::free(error);
  if (!geometry) return std::nullopt;
  return GrabRectangle(connection, window, 0, 0, geometry->width, geometry->height);
}

}  // namespace lomund::platform::x11
