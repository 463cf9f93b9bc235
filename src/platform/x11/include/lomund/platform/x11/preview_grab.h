#pragma once
// One still picture of a monitor or a window, for thumbnails: B, G, R, X
// bytes, tightly packed, read with GetImage on the caller's connection.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

struct PreviewPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgrx;  // width * height * 4 bytes
};

// Nullopt for an unknown monitor, an empty rectangle, a server whose images
// are not 32-bit BGRX, or a failed read.
std::optional<PreviewPixels> GrabMonitorPixels(Connection& connection, xcb_atom_t monitor);
// Nullopt for a window that is gone, unmapped (BadMatch) or empty. Parts
// covered by other windows are whatever the server has there.
std::optional<PreviewPixels> GrabWindowPixels(Connection& connection, xcb_window_t window);

}  // namespace lomund::platform::x11
