/*
 * Draws one animated frame of a holding card into a platform bitmap and converts it to NV12 for
 * encoding. The constructor creates the drawing context, selects a new bitmap into it and sizes
 * the NV12 buffer once. Each Render call takes a phase and paints the background, a moving
 * vertical band, a ring of pulsing dots and three text lines. It then flushes the context and
 * converts the bitmap's BGRA bytes into that reused buffer. The returned span points into the
 * buffer, so the next Render overwrites what it shows.
 */
#include "lomund/session/holding_card.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "lomund/error.h"
#include "lomund/media/bgra_to_nv12.h"
#include "lomund/platform/draw/text.h"

namespace lomund::session {

namespace {

using platform::draw::Rect;

constexpr std::uint32_t kBackground = 0x001A1214;
constexpr std::uint32_t kBandPeak = 0x002E1F24;
constexpr std::uint32_t kDotDim = 0x003D2B30;
constexpr std::uint32_t kDotBright = 0x00FACFD6;
constexpr std::uint32_t kTitleBase = 0x00EFE6E8;
constexpr std::uint32_t kRowOfDots = 0x00FF5C7A;
constexpr std::uint32_t kBottomLine = 0x00C8B5B9;

constexpr const char* kFontFamilies = "Segoe UI, Open Sans, Noto Sans, DejaVu Sans, sans-serif";
constexpr std::uint32_t kTitleWeight = 600;
constexpr std::uint32_t kBodyWeight = 400;
constexpr int kDots = 12;

// Fractional part taken toward negative infinity, so Frac(-0.25) is 0.75 and phase differences
// always land in [0, 1).
double Frac(double x) { return x - std::floor(x); }

// Cuts toward zero, so Truncate(-2.7) is -2; dot offsets left of and above the ring centre round
// toward it.
int Truncate(double x) { return static_cast<int>(x); }


// Text the platform cannot draw becomes an empty string at construction, so Render never checks it
// again.
std::string Drawable(std::string text) { return platform::draw::IsDrawableText(text) ? std::move(text) : std::string(); }

}  // namespace

HoldingCard::HoldingCard(std::uint32_t width, std::uint32_t height, std::string text, std::string bottom_line)
    : width_(width),
      height_(height),
      text_(Drawable(std::move(text))),
      bottom_line_(Drawable(std::move(bottom_line))) {
  dc_ = platform::draw::DrawingContext::Create();
  LOMUND_CHECK(dc_ != nullptr, "could not create a device context for the holding card");

  bitmap_ = platform::draw::Bitmap::Create(width_, height_);
  // A bitmap the context cannot draw into is as good as none.
  std::uint8_t* bits = bitmap_ != nullptr && dc_->Select(*bitmap_) ? bitmap_->bits() : nullptr;
  LOMUND_CHECK(bitmap_ != nullptr && bits != nullptr, "could not create the holding card");
  bits_ = bits;

  // Font sizes follow the card height: at 720 rows the title gets 60 and the body 27.
  title_font_ = platform::draw::Font::Create(kFontFamilies, height_ / 12, kTitleWeight);
  body_font_ = platform::draw::Font::Create(kFontFamilies, height_ / 26, kBodyWeight);
  // Sized once for the whole frame and reused by every Render.
  nv12_.assign(media::Nv12FrameSize(width_, height_), 0);
}

HoldingCard::~HoldingCard() = default;

// Blends each of the three low bytes linearly and rounds to nearest; the top byte of the result is
// always 0.
std::uint32_t HoldingCard::BlendColor(std::uint32_t from, std::uint32_t to, double t) {
  std::uint32_t result = 0;
  for (const int shift : {16, 8, 0}) {
    const double from_byte = (from >> shift) & 0xFF;
    const double to_byte = (to >> shift) & 0xFF;
    // With t=0.5, a from byte of 0x00 and a to byte of 0xFF give 127.5 + 0.5, so 128.
    const auto byte = static_cast<std::int64_t>((to_byte - from_byte) * t + from_byte + 0.5);
    result |= (static_cast<std::uint32_t>(byte) & 0xFF) << shift;
  }
  return result;
}

// Raised cosine over one cycle: 0 at x=0 and x=1 and 1 at x=0.5, so the title tint rises and falls
// once per loop.
double HoldingCard::Ease(double x) { return 0.5 - std::cos(x * 2 * std::numbers::pi) * 0.5; }

void HoldingCard::DrawLine(const std::string& text, int top, const platform::draw::Font* font,
                           std::uint32_t colour) {
  dc_->DrawCentredLine(text, Rect{0, top, static_cast<int>(width_), static_cast<int>(height_)}, font, colour);
}

// Only the fractional part of phase is used, so phase 1.25 draws the same frame as 0.25.
std::span<const std::uint8_t> HoldingCard::Render(double phase) {
  const double f = Frac(phase);
  const int w = static_cast<int>(width_);
  const int h = static_cast<int>(height_);

  dc_->FillRect(Rect{0, 0, w, h}, kBackground);

  // The band crosses the card twice per cycle and wraps at the edges.
  const double p = Frac(2 * f);
  for (int x = 0; x < w; ++x) {
    const double d = std::abs(static_cast<double>(x) / w - p);
    // d is this column's distance from the band centre in card widths, and min(1-d, d) measures it
    // around the wrap; times 6, the band fades out one sixth of the width from its centre. With
    // p=0.1 and x/w=0.95, d=0.85, the wrapped distance is 0.15, m=0.9 and a=0.1.
    const double m = std::min(1 - d, d) * 6;
    const double a = std::max(1 - m, 0.0);
    if (a > 0) dc_->FillRect(Rect{x, 0, x + 1, h}, BlendColor(kBackground, kBandPeak, a));
  }

  // Twelve dots clockwise from the top; each swells as the cycle passes it.
  const int y0 = Truncate(h * 0.34);
  const int ring_radius = h / 9;
  const int r0 = std::max(h / 90, 3);
  for (int i = 0; i < kDots; ++i) {
    const double t = static_cast<double>(i) / kDots;
    // k is 1 when the cycle is exactly at this dot and falls with the cube of how far past it the
    // cycle is. For dot 0 at f=0.5, Frac gives 0.5 and k=0.125; just before the cycle reaches a
    // dot, k is near 0.
    const double k = std::pow(1 - Frac(f - t), 3);
    const double angle = t * 2 * std::numbers::pi - std::numbers::pi / 2;
    const int cx = Truncate(std::cos(angle) * ring_radius) + w / 2;
    const int cy = y0 + Truncate(std::sin(angle) * ring_radius);
    // The radius runs from r0 up to 2*r0 as k goes from 0 to 1; at 720 rows r0 is 8.
    const int r = Truncate(r0 * k) + r0;
    dc_->FillEllipse(Rect{cx - r, cy - r, cx + r, cy + r}, BlendColor(kDotDim, kDotBright, k));
  }

  const int title_top = Truncate(h * 0.52);
  DrawLine(text_, title_top, title_font_.get(), BlendColor(kTitleBase, kDotBright, Ease(f) * 0.35));
  // From zero to three dots, stepping each quarter of the cycle: f=0.6 gives 2.
  const auto dots = static_cast<std::size_t>(Truncate(f * 4) % 4);
  DrawLine(std::string(dots, '.'), h / 11 + title_top, title_font_.get(), kRowOfDots);
  DrawLine(bottom_line_, Truncate(h * 0.76), body_font_.get(), kBottomLine);
  // Pending drawing must reach the bitmap before its bytes are read below.
  dc_->Flush();

  // Rows are taken as exactly four bytes per pixel, with no padding between them.
  const std::size_t stride = std::size_t{width_} * 4;
  media::BgraToNv12(std::span<const std::uint8_t>(bits_, stride * height_), stride, width_, height_, nv12_);
  return nv12_;
}

}  // namespace lomund::session
