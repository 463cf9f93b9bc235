#pragma once
// A font for drawing text: a list of families tried in order, a size in
// pixels and a weight (400 regular, 600 semi-bold, 700 bold).

#include <cstdint>
#include <memory>
#include <string>

namespace lomund::platform::draw {

class Font {
 public:
  // `families` is a comma-separated list such as "Open Sans, DejaVu Sans,
  // sans-serif". Null when no font can be described from it.
  static std::unique_ptr<Font> Create(const std::string& families, std::uint32_t pixel_size, std::uint32_t weight);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  struct Native;
  Native& native() const noexcept { return *native_; }

 private:
  explicit Font(std::unique_ptr<Native> native);

  std::unique_ptr<Native> native_;
};

}  // namespace lomund::platform::draw
