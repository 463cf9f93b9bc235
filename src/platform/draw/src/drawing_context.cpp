#include "lomund/platform/draw/drawing_context.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "lomund/platform/draw/text.h"
#include "native.h"

namespace lomund::platform::draw {

namespace {

// Where no font is given: the library's sans-serif at a common UI size.
constexpr const char* kDefaultFont = "sans-serif";
constexpr double kDefaultFontPixels = 16.0;

// 0x00BBGGRR; each 8-bit value / 255.0 comes back exactly in the pixels.
void SetSource(cairo_t* cairo, Color color) {
  cairo_set_source_rgb(cairo, (color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, ((color >> 16) & 0xFF) / 255.0);
}

void AddRectangle(cairo_t* cairo, const Rect& rect) {
  cairo_rectangle(cairo, rect.left, rect.top, static_cast<double>(rect.right) - rect.left,
                  static_cast<double>(rect.bottom) - rect.top);
}

bool IsEmpty(const Rect& rect) { return rect.right <= rect.left || rect.bottom <= rect.top; }

}  // namespace

struct DrawingContext::Native {
  Native() = default;
  ~Native() {
    if (cairo != nullptr) cairo_destroy(cairo);
    if (font_options != nullptr) cairo_font_options_destroy(font_options);
    if (default_font != nullptr) pango_font_description_free(default_font);
    if (pango != nullptr) g_object_unref(pango);
    if (font_map != nullptr) g_object_unref(font_map);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  cairo_t* cairo = nullptr;
  cairo_font_options_t* font_options = nullptr;
  PangoFontDescription* default_font = nullptr;
  // A font map of the context's own rather than the per-thread default, so
  // that its caches go with the context.
  PangoFontMap* font_map = nullptr;
  PangoContext* pango = nullptr;
};

namespace {

// A context on `surface` drawing shapes without antialiasing; null on failure.
cairo_t* NewCairo(cairo_surface_t* surface) {
  cairo_t* cairo = cairo_create(surface);
  if (cairo_status(cairo) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cairo);
    return nullptr;
  }
  cairo_set_antialias(cairo, CAIRO_ANTIALIAS_NONE);
  return cairo;
}

}  // namespace

std::unique_ptr<DrawingContext> DrawingContext::Create() {
  // Pango would otherwise load the font configuration on a thread of its own
  // and hand it over through GLib's locks, which race checkers cannot see.
  static std::once_flag font_configuration;
  std::call_once(font_configuration, [] { FcInit(); });

  auto native = std::make_unique<Native>();
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  native->cairo = NewCairo(scratch);
  cairo_surface_destroy(scratch);  // the context keeps its own reference
  if (native->cairo == nullptr) return nullptr;

  native->font_options = cairo_font_options_create();
  if (cairo_font_options_status(native->font_options) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_font_options_set_antialias(native->font_options, CAIRO_ANTIALIAS_GRAY);

  native->font_map = pango_cairo_font_map_new();
  if (native->font_map == nullptr) return nullptr;
  native->pango = pango_font_map_create_context(native->font_map);
  if (native->pango == nullptr) return nullptr;
  pango_cairo_context_set_font_options(native->pango, native->font_options);

  native->default_font = NewFontDescription(kDefaultFont, kDefaultFontPixels);
  return std::unique_ptr<DrawingContext>(new DrawingContext(std::move(native)));
}

DrawingContext::DrawingContext(std::unique_ptr<Native> native) : native_(std::move(native)) {}

DrawingContext::~DrawingContext() = default;

bool DrawingContext::Select(const Bitmap& bitmap) {
  cairo_t* cairo = NewCairo(bitmap.native().surface);
  if (cairo == nullptr) return false;
  cairo_destroy(native_->cairo);
  native_->cairo = cairo;
  return true;
}

void DrawingContext::FillRect(const Rect& rect, Color color) {
  if (IsEmpty(rect)) return;
  cairo_t* cairo = native_->cairo;
  SetSource(cairo, color);
  AddRectangle(cairo, rect);
  cairo_fill(cairo);
}

void DrawingContext::FillEllipse(const Rect& rect, Color color) {
  if (IsEmpty(rect)) return;
  cairo_t* cairo = native_->cairo;
  const double width = static_cast<double>(rect.right) - rect.left;
  const double height = static_cast<double>(rect.bottom) - rect.top;
  cairo_save(cairo);
  cairo_translate(cairo, rect.left + width / 2, rect.top + height / 2);
  cairo_scale(cairo, width / 2, height / 2);
  cairo_arc(cairo, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cairo);
  SetSource(cairo, color);
  cairo_fill(cairo);
}

void DrawingContext::DrawCentredLine(std::string_view utf8, const Rect& rect, const Font* font, Color color) {
  if (utf8.empty() || IsEmpty(rect) || !IsDrawableText(utf8)) return;
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
  cairo_t* cairo = native_->cairo;

  pango_cairo_update_context(cairo, native_->pango);
  PangoLayout* layout = pango_layout_new(native_->pango);
  pango_layout_set_font_description(layout, font != nullptr ? font->native().description : native_->default_font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_width(layout, -1);  // no wrapping
  // Plain text, never markup: nothing in it is interpreted.
  pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));

  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  const double left = rect.left + (static_cast<double>(rect.right) - rect.left - logical.width) / 2 - logical.x;

  cairo_save(cairo);
  AddRectangle(cairo, rect);
  cairo_clip(cairo);
  SetSource(cairo, color);
  cairo_move_to(cairo, std::floor(left), rect.top);
  pango_cairo_show_layout(cairo, layout);
  cairo_restore(cairo);
  g_object_unref(layout);
}

void DrawingContext::Flush() { cairo_surface_flush(cairo_get_target(native_->cairo)); }

}  // namespace lomund::platform::draw

#if defined(__SANITIZE_ADDRESS__)
// fontconfig loses a few hundred bytes once per process while it parses its
// configuration files; the leak checker of sanitizer builds is told so here,
// in the code that brings fontconfig in.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
