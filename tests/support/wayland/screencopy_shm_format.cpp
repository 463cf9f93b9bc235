// Preloaded into xdg-desktop-portal-wlr by the test desktop only.
//
// With version 3 of wlr-screencopy, the portal starts a cast only once the
// compositor has offered both a shared-memory and a linux-dmabuf format for
// a frame. A compositor rendering in software (no GPU) offers shared memory
// only, so the portal refuses every cast. This library wraps the listener
// the portal adds to each screencopy frame: after the "buffer" event it
// delivers a "linux_dmabuf" event carrying the same format and size. The
// portal then finds no buffer modifiers for that format and streams shared
// memory, which is what the compositor copies into.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>

extern "C" {
struct wl_proxy;
using Implementation = void (**)(void);
const char* wl_proxy_get_class(wl_proxy* proxy);
int wl_proxy_add_listener(wl_proxy* proxy, Implementation implementation, void* data);
}

namespace {

// The events of zwlr_screencopy_frame_v1, in protocol order.
struct FrameListener {
  void (*buffer)(void* data, wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height, uint32_t stride);
  void (*flags)(void* data, wl_proxy* frame, uint32_t flags);
  void (*ready)(void* data, wl_proxy* frame, uint32_t sec_hi, uint32_t sec_lo, uint32_t nsec);
  void (*failed)(void* data, wl_proxy* frame);
  void (*damage)(void* data, wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  void (*linux_dmabuf)(void* data, wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height);
  void (*buffer_done)(void* data, wl_proxy* frame);
};

// The portal adds one listener table to every frame; it is kept here.
const FrameListener* portal_listener = nullptr;

constexpr uint32_t FourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

// wl_shm names its two mandatory formats 0 and 1; every other wl_shm format
// is the DRM four-character code itself.
uint32_t DrmFormat(uint32_t shm_format) {
  if (shm_format == 0) return FourCc('A', 'R', '2', '4');
  if (shm_format == 1) return FourCc('X', 'R', '2', '4');
  return shm_format;
}

void Buffer(void* data, wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
  portal_listener->buffer(data, frame, format, width, height, stride);
  if (portal_listener->linux_dmabuf != nullptr) {
    portal_listener->linux_dmabuf(data, frame, DrmFormat(format), width, height);
  }
}

void Flags(void* data, wl_proxy* frame, uint32_t flags) { portal_listener->flags(data, frame, flags); }
void Ready(void* data, wl_proxy* frame, uint32_t sec_hi, uint32_t sec_lo, uint32_t nsec) {
  portal_listener->ready(data, frame, sec_hi, sec_lo, nsec);
}
void Failed(void* data, wl_proxy* frame) { portal_listener->failed(data, frame); }
void Damage(void* data, wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  portal_listener->damage(data, frame, x, y, width, height);
}
// The compositor's own linux_dmabuf event (a machine with a GPU) is passed on.
void LinuxDmabuf(void* data, wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height) {
  portal_listener->linux_dmabuf(data, frame, format, width, height);
}
void BufferDone(void* data, wl_proxy* frame) { portal_listener->buffer_done(data, frame); }

const FrameListener kWrapped{Buffer, Flags, Ready, Failed, Damage, LinuxDmabuf, BufferDone};

}  // namespace

extern "C" __attribute__((visibility("default"))) int wl_proxy_add_listener(wl_proxy* proxy,
                                                                             Implementation implementation,
                                                                             void* data) {
  using AddListener = int (*)(wl_proxy*, Implementation, void*);
  static const auto real = reinterpret_cast<AddListener>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
  if (std::strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
    portal_listener = reinterpret_cast<const FrameListener*>(implementation);
    implementation = reinterpret_cast<Implementation>(const_cast<FrameListener*>(&kWrapped));
  }
  return real(proxy, implementation, data);
}
