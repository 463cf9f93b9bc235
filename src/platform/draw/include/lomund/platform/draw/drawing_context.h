#pragma once
// Draws shapes and text into a selected bitmap. Colours are 0x00BBGGRR
// values; shapes are drawn without antialiasing, text with grayscale
// antialiasing. A context is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string_view>

#include "lomund/platform/draw/bitmap.h"
#include "lomund/platform/draw/font.h"

namespace lomund::platform::draw {

using Color = std::uint32_t;

// Left and top inclusive, right and bottom exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

class DrawingContext {
 public:
  // A context with nothing selected (drawing then goes to a 1 x 1 scratch
  // picture); null when the drawing library cannot make one.
  static std::unique_ptr<DrawingContext> Create();
  ~DrawingContext();
  DrawingContext(const DrawingContext&) = delete;
  DrawingContext& operator=(const DrawingContext&) = delete;

  // Draws into `bitmap` from now on; the bitmap's pixels are kept alive
  // while it stays selected. False (and the old selection kept) on failure.
  [[nodiscard]] bool Select(const Bitmap& bitmap);

  void FillRect(const Rect& rect, Color color);
  // The ellipse inside the rectangle.
  void FillEllipse(const Rect& rect, Color color);
  // One line of `utf8` in `font` (a default font when null), centred
  // horizontally in `rect` with its top at rect.top, clipped to `rect`.
  // Line breaks do not break it; text that is not drawable draws nothing.
  void DrawCentredLine(std::string_view utf8, const Rect& rect, const Font* font, Color color);
  // Makes every drawing so far visible in the selected bitmap's pixels.
  void Flush();

  struct Native;

 private:
  explicit DrawingContext(std::unique_ptr<Native> native);

  std::unique_ptr<Native> native_;
};

}  // namespace lomund::platform::draw
