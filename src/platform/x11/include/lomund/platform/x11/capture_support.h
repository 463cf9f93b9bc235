#pragma once
// Whether the display offers what capture needs.

namespace lomund::platform::x11 {

// 32-bit BGRX images, Composite 0.2 or later, XFixes and RandR 1.5 or later;
// false without a display.
bool DisplaySupportsCapture();

}  // namespace lomund::platform::x11
