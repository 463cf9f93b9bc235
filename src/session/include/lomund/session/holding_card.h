#pragma once
// The picture a viewer's player shows while the sharer has not let them in,
// or for a few seconds before a watch ends, saying why: a dark card with a pulsing ring of twelve dots, a light band sweeping
// across, the card's text, an animated row of dots and a fixed bottom line.
// Each frame is drawn into a BGRA bitmap and converted to NV12.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lomund/platform/draw/bitmap.h"
#include "lomund/platform/draw/drawing_context.h"
#include "lomund/platform/draw/font.h"

namespace lomund::session {

class HoldingCard {
 public:
  // The bottom line of the card that waits to be let in.
  static constexpr const char* kWaitingBottomLine = "lomund  -  the person sharing has been asked";

  // Throws lomund::Error when the drawing surface cannot be made. Text that
  // is not valid UTF-8 is not drawn.
  HoldingCard(std::uint32_t width, std::uint32_t height, std::string text,
              std::string bottom_line = kWaitingBottomLine);
  ~HoldingCard();
  HoldingCard(const HoldingCard&) = delete;
  HoldingCard& operator=(const HoldingCard&) = delete;

  // The card at a point of its animation cycle (only phase - floor(phase)
  // counts) as NV12, width x height x 3 / 2 bytes, valid until the next
  // Render. Throws lomund::Error for an odd width or height.
  std::span<const std::uint8_t> Render(double phase);

  // Each byte of two 0x00BBGGRR colours moved from `from` towards `to` by t,
  // rounded.
  static std::uint32_t BlendColor(std::uint32_t from, std::uint32_t to, double t);
  // 0 at x = 0 and 1, 1 at x = 0.5, smooth in between.
  static double Ease(double x);

 private:
  void DrawLine(const std::string& text, int top, const platform::draw::Font* font, std::uint32_t colour);

  std::uint32_t width_;
  std::uint32_t height_;
  std::string text_;
  std::string bottom_line_;
  std::unique_ptr<platform::draw::DrawingContext> dc_;
  std::unique_ptr<platform::draw::Bitmap> bitmap_;
  std::uint8_t* bits_ = nullptr;
  std::unique_ptr<platform::draw::Font> title_font_;
  std::unique_ptr<platform::draw::Font> body_font_;
  std::vector<std::uint8_t> nv12_;
};

}  // namespace lomund::session
