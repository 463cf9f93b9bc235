// The drawing stand-in on the real Cairo and Pango: pixel layout and exact
// colours, shapes without antialiasing, centred and clipped text, and what it
// refuses.

#include <gtest/gtest.h>

#include <string>

#include "lomund/platform/draw/bitmap.h"
#include "lomund/platform/draw/drawing_context.h"
#include "lomund/platform/draw/font.h"
#include "lomund/platform/draw/text.h"

namespace lomund::platform::draw {
namespace {

// Fields follow the byte order of a BGRA pixel (blue first); the fourth byte is never read.
struct Pixel {
  std::uint8_t b, g, r;
};

// Steps down y rows of stride bytes and across x pixels of 4 bytes each; in a 1281-wide bitmap,
// pixel (2, 1) starts at byte 5124 + 8 = 5132.
Pixel At(const Bitmap& bitmap, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = bitmap.bits() + y * bitmap.stride() + x * 4;
  return {p[0], p[1], p[2]};
}

// Binds a fresh bitmap to a fresh context through Select, so every fill and text call in a test
// lands in `bitmap`.
struct Drawing {
  Drawing(std::uint32_t width, std::uint32_t height)
      : bitmap(Bitmap::Create(width, height)), context(DrawingContext::Create()) {
    EXPECT_NE(bitmap, nullptr);
    EXPECT_NE(context, nullptr);
    EXPECT_TRUE(context->Select(*bitmap));
  }
  std::unique_ptr<Bitmap> bitmap;
  std::unique_ptr<DrawingContext> context;
};

TEST(DrawTest, BitmapIsTopDownBgraWithoutPadding) {
  // An odd width shows the row is not padded: 1281 pixels take exactly 5124 bytes. A width of
  // 40000 and a height of 0 are both refused with null.
  const auto bitmap = Bitmap::Create(1281, 3);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->stride(), 1281u * 4);
  EXPECT_NE(bitmap->bits(), nullptr);
  EXPECT_EQ(Bitmap::Create(40000, 16), nullptr);
  EXPECT_EQ(Bitmap::Create(16, 0), nullptr);
}

TEST(DrawTest, EveryColourValueComesBackExactly) {
  Drawing drawing(256, 2);
  // Column v carries red v, green 255 - v, blue v / 2 in the 0x00BBGGRR form.
  for (std::uint32_t v = 0; v < 256; ++v) {
    // For v = 10 this is blue 5, green 245, red 10, which is 0x0005F50A.
    const Color color = ((v / 2) << 16) | ((255 - v) << 8) | v;
    // Right and bottom are exclusive, so {v, 0, v + 1, 1} covers the single pixel (v, 0).
    drawing.context->FillRect(Rect{static_cast<int>(v), 0, static_cast<int>(v) + 1, 1}, color);
  }
  // Every test calls Flush before it reads pixels back from the bitmap.
  drawing.context->Flush();
  for (std::uint32_t v = 0; v < 256; ++v) {
    const Pixel p = At(*drawing.bitmap, v, 0);
    EXPECT_EQ(p.r, v);
    EXPECT_EQ(p.g, 255 - v);
    EXPECT_EQ(p.b, v / 2);
  }
  // The right and bottom edges are outside.
  EXPECT_EQ(At(*drawing.bitmap, 0, 1).r, 0);
}

// The box runs from 10 to 30, so the circle has centre (20, 20) and radius 10. Pixel (11, 11) lies
// 9 across and 9 down from the centre, about 12.7 away, so it stays unlit.
TEST(DrawTest, EllipseFillsItsBoxWithoutSofteningTheEdge) {
  Drawing drawing(40, 40);
  // A black background means any lit pixel reads 255 and any unlit one reads 0.
  drawing.context->FillRect(Rect{0, 0, 40, 40}, 0x00000000);
  drawing.context->FillEllipse(Rect{10, 10, 30, 30}, 0x00FFFFFF);
  drawing.context->Flush();
  EXPECT_EQ(At(*drawing.bitmap, 20, 20).g, 255);  // centre
  EXPECT_EQ(At(*drawing.bitmap, 11, 11).g, 0);    // corner of the box, outside the circle
  EXPECT_EQ(At(*drawing.bitmap, 5, 20).g, 0);
  // The row through the centre crosses both edges of the ellipse; any value between 0 and 255
  // would be a softened edge.
  for (std::uint32_t x = 0; x < 40; ++x) {
    const auto g = At(*drawing.bitmap, x, 20).g;
    EXPECT_TRUE(g == 0 || g == 255) << x;
  }
}

// Columns and rows with any lit pixel: the text's bounding box.
struct Ink {
  // All four stay at -1 when nothing is lit, and the tests check `left` for that.
  int left = -1, right = -1, top = -1, bottom = -1;
};

// Green alone decides what is lit, because the text is drawn white on black. Rows are scanned top
// down, so `top` is set by the first lit row and `bottom` is overwritten by each later one; left
// and right keep the smallest and largest lit columns.
Ink InkOf(const Bitmap& bitmap) {
  Ink ink;
  for (std::uint32_t y = 0; y < bitmap.height(); ++y) {
    for (std::uint32_t x = 0; x < bitmap.width(); ++x) {
      if (At(bitmap, x, y).g == 0) continue;
      if (ink.left < 0 || static_cast<int>(x) < ink.left) ink.left = static_cast<int>(x);
      ink.right = std::max(ink.right, static_cast<int>(x));
      if (ink.top < 0) ink.top = static_cast<int>(y);
      ink.bottom = static_cast<int>(y);
    }
  }
  return ink;
}

TEST(DrawTest, TextIsCentredBelowItsTopAndClipped) {
  Drawing drawing(400, 100);
  const auto font = Font::Create("DejaVu Sans, sans-serif", 30, 600);
  ASSERT_NE(font, nullptr);
  drawing.context->FillRect(Rect{0, 0, 400, 100}, 0);
  // The ink must lie between rows 40 and 80 of the rectangle starting at row 40, and its
  // horizontal middle within 4 pixels of 200, the middle of the 400-wide box.
  drawing.context->DrawCentredLine("Waiting", Rect{0, 40, 400, 100}, font.get(), 0x00FFFFFF);
  drawing.context->Flush();
  const Ink ink = InkOf(*drawing.bitmap);
  ASSERT_GE(ink.left, 0);
  EXPECT_GE(ink.top, 40);
  EXPECT_LE(ink.bottom, 40 + 40);
  EXPECT_NEAR((ink.left + ink.right) / 2.0, 200, 4);

  // A rectangle that leaves room for the top half only cuts the text there.
  drawing.context->FillRect(Rect{0, 0, 400, 100}, 0);
  // Bottom 55 is exclusive, so row 54 is the lowest row the clipped text may touch.
  drawing.context->DrawCentredLine("Waiting", Rect{0, 40, 400, 55}, font.get(), 0x00FFFFFF);
  drawing.context->Flush();
  EXPECT_LE(InkOf(*drawing.bitmap).bottom, 54);
}

TEST(DrawTest, TextThatIsNotUtf8IsNotDrawn) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"Waiting to be let in", true},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", true},
      {"\xC3\x28", false},                   // broken two-byte sequence
      {"\xED\xA0\x80", false},               // a surrogate
      {"\xF4\x90\x80\x80", false},           // past U+10FFFF
      {std::string("a\0b", 3), false},       // NUL inside
      {"\xC0\xAF", false},                   // overlong
  };
  // On failure, `<< text` prints the offending case.
  for (const auto& [text, drawable] : cases) EXPECT_EQ(IsDrawableText(text), drawable) << text;

  Drawing drawing(100, 40);
  drawing.context->FillRect(Rect{0, 0, 100, 40}, 0);
  // The text is not valid UTF-8, so nothing is drawn even though no font is passed; `left` staying
  // -1 proves no pixel changed.
  drawing.context->DrawCentredLine("\xC3\x28 bad", Rect{0, 0, 100, 40}, nullptr, 0x00FFFFFF);
  drawing.context->Flush();
  EXPECT_EQ(InkOf(*drawing.bitmap).left, -1);
}

TEST(DrawTest, MarkupIsDrawnAsPlainText) {
  Drawing plain(600, 60), markup(600, 60);
  const auto font = Font::Create("DejaVu Sans", 20, 400);
  for (Drawing* d : {&plain, &markup}) d->context->FillRect(Rect{0, 0, 600, 60}, 0);
  plain.context->DrawCentredLine("bold", Rect{0, 0, 600, 60}, font.get(), 0x00FFFFFF);
  markup.context->DrawCentredLine("<b>bold</b>", Rect{0, 0, 600, 60}, font.get(), 0x00FFFFFF);
  plain.context->Flush();
  markup.context->Flush();
  const Ink a = InkOf(*plain.bitmap), b = InkOf(*markup.bitmap);
  // The tagged string has 11 characters against 4; drawn literally it is well over twice as wide.
  // If the tags were applied, its width would be close to the plain word's.
  EXPECT_GT(b.right - b.left, (a.right - a.left) * 2);  // the tags are shown, not applied
}

// An empty family, a size of 0 or a weight of 0 gives null. An unknown family at the head of the
// list still yields a font through the family named after it.
TEST(DrawTest, FontRefusesWhatCannotBeAFont) {
  EXPECT_EQ(Font::Create("", 20, 400), nullptr);
  EXPECT_EQ(Font::Create("DejaVu Sans", 0, 400), nullptr);
  EXPECT_EQ(Font::Create("DejaVu Sans", 20, 0), nullptr);
  EXPECT_NE(Font::Create("No Such Family, DejaVu Sans", 20, 700), nullptr);
}

}  // namespace
}  // namespace lomund::platform::draw
