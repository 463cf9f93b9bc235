// The drawing library's objects behind the public classes.
#pragma once

#include <cairo.h>
#include <pango/pango-font.h>

#include "lomund/platform/draw/bitmap.h"
#include "lomund/platform/draw/font.h"

namespace lomund::platform::draw {

struct Bitmap::Native {
  explicit Native(cairo_surface_t* created) : surface(created) {}
  ~Native() { cairo_surface_destroy(surface); }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  cairo_surface_t* surface;
};

struct Font::Native {
  explicit Native(PangoFontDescription* created) : description(created) {}
  ~Native() { pango_font_description_free(description); }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  PangoFontDescription* description;
};

// A description of `families` (comma-separated, tried in order) at a size of
// `pixels`.
inline PangoFontDescription* NewFontDescription(const char* families, double pixels) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, families);
  // The size is in pixels; set_size would take points.
  pango_font_description_set_absolute_size(description, pixels * PANGO_SCALE);
  return description;
}

}  // namespace lomund::platform::draw
