/*
 * Reads a drawable's pixels into device textures. HasBgrxImages checks that the server's image
 * layout is usable. CreateBuffer backs each GrabBuffer with a MIT-SHM segment wrapped as the
 * texture when it can, else a plain texture. Ask sends ShmGetImage or GetImage and returns its
 * sequence with the buffer; Collect reads the reply, returning 0 or an X error code, and for
 * GetImage copies rows into the texture. Between Ask and Collect the caller may send other
 * requests, which share the round trip.
 */
#include "image_grabber.h"

#include <xcb/shm.h>

#include <cstring>

#include "shared_segment.h"

namespace lomund::platform::x11 {
namespace {

constexpr std::uint32_t kAllPlanes = ~0u;

}  // namespace

bool HasBgrxImages(Connection& connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  // LSB-first 32-bit pixels of depth 24 lie in memory as blue, green, red, unused bytes.
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool depth24 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == 24 || it.data->depth == 32) {
      // Any depth-24 or depth-32 format not stored in 32 bits rejects the server; a depth-24 one
      // must exist.
      if (it.data->bits_per_pixel != 32) return false;
      depth24 = depth24 || it.data->depth == 24;
    }
  }
  return depth24;
}

GrabBuffer::GrabBuffer() = default;

GrabBuffer::~GrabBuffer() {
  // The texture may lie in the segment: it goes first.
  texture_.reset();
}

ImageGrabber::ImageGrabber(Connection& connection) : connection_(connection) {
  // Decided once here, but CreateBuffer can turn it off later.
  use_shm_ = SharedMemoryReachable(connection_);
}

std::unique_ptr<GrabBuffer> ImageGrabber::CreateBuffer(gfx::Device& device, std::uint32_t width,
                                                       std::uint32_t height) {
  std::unique_ptr<GrabBuffer> buffer(new GrabBuffer);
  // Four bytes per pixel: 1920x1080 needs 8,294,400 bytes.
  const std::size_t size = static_cast<std::size_t>(width) * height * 4;
  // A server that cannot attach our memory is read with GetImage from then on.
  if (use_shm_ && width > 0 && height > 0) {
    buffer->segment_ = SharedSegment::Attach(connection_, size);
    // One failed attach switches every later buffer to GetImage.
    use_shm_ = buffer->segment_ != nullptr;
  }
  // The pitch width*4 has no padding, matching rows the server writes into the segment from offset
  // 0.
  const HRESULT hr = buffer->segment_ != nullptr
                         ? device.WrapTexture2D(width, height, width * 4, {buffer->segment_->memory(), size},
                                                &buffer->texture_)
                         : device.CreateTexture2D(gfx::PixelFormat::Bgra, width, height, &buffer->texture_);
  // A buffer whose texture could not be made is returned as null.
  return Succeeded(hr) ? std::move(buffer) : nullptr;
}

ImageGrabber::Pending ImageGrabber::Ask(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                       GrabBuffer& buffer) {
  gfx::Texture2D& texture = buffer.texture();
  // The grab's size comes from the texture, cut to the protocol's 16 bits.
  const auto width = static_cast<std::uint16_t>(texture.width());
  const auto height = static_cast<std::uint16_t>(texture.height());
  if (buffer.segment_ != nullptr) {
    // The image goes into the segment at offset 0; the reply carries no pixels.
    return {xcb_shm_get_image(connection_.get(), drawable, x, y, width, height, kAllPlanes, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              buffer.segment_->id(), 0)
                .sequence,
            &buffer};
  }
  return {xcb_get_image(connection_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, kAllPlanes)
              .sequence,
          &buffer};
}

int ImageGrabber::Collect(const Pending& read) {
  gfx::Texture2D& texture = read.buffer->texture();
  xcb_generic_error_t* raw_error = nullptr;
  if (read.buffer->segment_ != nullptr) {
    Reply<xcb_shm_get_image_reply_t> reply(
        xcb_shm_get_image_reply(connection_.get(), xcb_shm_get_image_cookie_t{read.sequence}, &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    if (error) return error->error_code;
    // No error and no reply is reported as XCB_IMPLEMENTATION, so the caller still sees a failure.
    return reply ? 0 : XCB_IMPLEMENTATION;
  }
  Reply<xcb_get_image_reply_t> reply(
      xcb_get_image_reply(connection_.get(), xcb_get_image_cookie_t{read.sequence}, &raw_error));
  Reply<xcb_generic_error_t> error(raw_error);
  if (error) return error->error_code;
  const std::size_t row = std::size_t{texture.width()} * 4;
  const std::size_t height = texture.height();
  // A reply shorter than width*4*height is refused: 100x2 needs 800 bytes.
  if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < row * height) {
    return XCB_IMPLEMENTATION;
  }
  const std::uint8_t* source = xcb_get_image_data(reply.get());
  for (std::size_t line = 0; line < height; ++line) {
    // Copied row by row, since the texture's pitch may exceed a row.
    std::memcpy(texture.bytes().data() + line * texture.pitch(), source + line * row, row);
  }
  return 0;
}

}  // namespace lomund::platform::x11
