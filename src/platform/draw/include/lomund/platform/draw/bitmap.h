#pragma once
// A 32-bit picture in memory that a drawing context can draw into: bytes in
// B, G, R, A order, rows top to bottom, each row exactly width x 4 bytes.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lomund::platform::draw {

class Bitmap {
 public:
  // Null when the picture cannot be made (a size the drawing library refuses,
  // or no memory).
  static std::unique_ptr<Bitmap> Create(std::uint32_t width, std::uint32_t height);
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  // width x 4.
  std::size_t stride() const noexcept { return std::size_t{width_} * 4; }
  // The pixels; stays valid for the life of the bitmap.
  std::uint8_t* bits() const noexcept { return bits_; }

  struct Native;
  Native& native() const noexcept { return *native_; }

 private:
  Bitmap(std::unique_ptr<Native> native, std::uint32_t width, std::uint32_t height, std::uint8_t* bits);

  std::unique_ptr<Native> native_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint8_t* bits_;
};

}  // namespace lomund::platform::draw
