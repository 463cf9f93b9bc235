#include "lomund/platform/x11/image_grabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>

namespace lomund::platform::x11 {
namespace {

constexpr std::uint32_t kAllPlanes = ~0u;

void CopyRows(const std::uint8_t* source, std::size_t source_pitch, gfx::Texture2D& texture) {
  const std::size_t row = static_cast<std::size_t>(texture.width()) * 4;
  std::uint8_t* out = texture.bytes().data();
  for (std::uint32_t y = 0; y < texture.height(); ++y) {
    std::memcpy(out + static_cast<std::size_t>(y) * texture.pitch(), source + y * source_pitch, row);
  }
}

}  // namespace

bool HasBgrxImages(Connection& connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection.get());
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool depth24 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == 24 || it.data->depth == 32) {
      if (it.data->bits_per_pixel != 32) return false;
      depth24 = depth24 || it.data->depth == 24;
    }
  }
  return depth24;
}

ImageGrabber::ImageGrabber(Connection& connection) : connection_(connection) {
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection_.get(), &xcb_shm_id);
  use_shm_ = shm != nullptr && shm->present != 0;
}

ImageGrabber::~ImageGrabber() { ReleaseSegment(); }

void ImageGrabber::ReleaseSegment() {
  if (segment_ != 0) {
    xcb_shm_detach(connection_.get(), segment_);
    xcb_flush(connection_.get());
    segment_ = 0;
  }
  if (memory_ != nullptr) {
    shmdt(memory_);
    memory_ = nullptr;
  }
  size_ = 0;
}

bool ImageGrabber::EnsureSegment(std::size_t size) {
  if (segment_ != 0 && size <= size_) return true;
  ReleaseSegment();
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* memory = shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const std::uint32_t segment = xcb_generate_id(connection_.get());
  Reply<xcb_generic_error_t> error(xcb_request_check(
      connection_.get(), xcb_shm_attach_checked(connection_.get(), segment, static_cast<std::uint32_t>(id), 0)));
  // Once the server holds it (or refused), the segment goes when both detach.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    shmdt(memory);
    return false;
  }
  segment_ = segment;
  memory_ = static_cast<std::uint8_t*>(memory);
  size_ = size;
  return true;
}

int ImageGrabber::Grab(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, gfx::Texture2D& texture) {
  if (use_shm_) {
    const std::size_t size = static_cast<std::size_t>(texture.width()) * texture.height() * 4;
    if (EnsureSegment(size)) return GrabShm(drawable, x, y, texture);
    use_shm_ = false;  // a server on another machine cannot attach our memory
  }
  return GrabPlain(drawable, x, y, texture);
}

int ImageGrabber::GrabShm(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, gfx::Texture2D& texture) {
  xcb_generic_error_t* raw_error = nullptr;
  Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      connection_.get(),
      xcb_shm_get_image(connection_.get(), drawable, x, y, static_cast<std::uint16_t>(texture.width()),
                        static_cast<std::uint16_t>(texture.height()), kAllPlanes, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
      &raw_error));
  Reply<xcb_generic_error_t> error(raw_error);
  if (error) return error->error_code;
  if (!reply) return XCB_IMPLEMENTATION;
  CopyRows(memory_, static_cast<std::size_t>(texture.width()) * 4, texture);
  return 0;
}

int ImageGrabber::GrabPlain(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, gfx::Texture2D& texture) {
  xcb_generic_error_t* raw_error = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      connection_.get(),
      xcb_get_image(connection_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y,
                    static_cast<std::uint16_t>(texture.width()), static_cast<std::uint16_t>(texture.height()),
                    kAllPlanes),
      &raw_error));
  Reply<xcb_generic_error_t> error(raw_error);
  if (error) return error->error_code;
  const std::size_t pitch = static_cast<std::size_t>(texture.width()) * 4;
  if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < pitch * texture.height()) {
    return XCB_IMPLEMENTATION;
  }
  CopyRows(xcb_get_image_data(reply.get()), pitch, texture);
  return 0;
}

}  // namespace lomund::platform::x11
