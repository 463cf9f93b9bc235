/*
 * Connects to a screen cast's PipeWire remote over a given fd, receives raw video on a PipeWire
 * thread loop, and passes the newest picture of each process callback to a frame handler. The
 * constructor builds the loop, context, core, registry and stream under the loop's lock and starts
 * the loop thread last, so callbacks, which get Impl as their data, never see half-built state.
 * Core errors, removal of the captured node and stream state changes all go through End, which
 * reports at most once through the owner's ended_ flag. Stop tears everything down in reverse
 * order and resets Impl, so a later Stop or the destructor does nothing more.
 */
#include "lomund/platform/portal/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>

#include "frame_layout.h"
#include "lomund/clock.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "stream_params.h"

namespace lomund::platform::portal {
namespace {

// call_once makes pw_init run a single time per process, even when streams are built on several
// threads.
void InitPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Shared between the constructing thread and the loop thread; fields other than the handlers are
// touched only under the loop's lock or from loop callbacks.
struct PipeWireStream::Impl {
  PipeWireStream* owner;
  std::uint32_t node_id;
  FrameHandler on_frame;
  EndedHandler on_ended;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  spa_hook stream_listener{};
  // Set by Stop before disconnecting, so the state changes that the disconnect itself causes are
  // not reported as an end.
  bool stopping = false;  // under the loop's lock
  // Starts false so the stream's initial unconnected state is not read as a disconnect; only a
  // return to unconnected after leaving it counts.
  bool connected = false;
  // The negotiated format (the loop thread's own).
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;

  void End(const std::string& why);
  void OnParamChanged(std::uint32_t id, const spa_pod* param);
  void OnProcess();
};

namespace {

void OnCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* impl = static_cast<PipeWireStream::Impl*>(data);
  // Only errors on the core object itself end the capture; errors reported for other objects are
  // ignored.
  if (id == PW_ID_CORE) impl->End(std::string("PipeWire: ") + (message != nullptr ? message : spa_strerror(res)));
}

void OnGlobalRemove(void* data, std::uint32_t id) {
  auto* impl = static_cast<PipeWireStream::Impl*>(data);
  // The registry listener exists only to notice the captured node being removed.
  if (id == impl->node_id) impl->End("the captured PipeWire node went away");
}

void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* impl = static_cast<PipeWireStream::Impl*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    impl->End(std::string("the capture stream failed: ") + (error != nullptr ? error : "no reason given"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED && impl->connected) {
    impl->End("the capture stream was disconnected");
  } else if (state != PW_STREAM_STATE_UNCONNECTED) {
    // Any state other than error or unconnected marks the stream as having connected once.
    impl->connected = true;
  }
}

void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  static_cast<PipeWireStream::Impl*>(data)->OnParamChanged(id, param);
}

void OnProcess(void* data) { static_cast<PipeWireStream::Impl*>(data)->OnProcess(); }

// Each event table is zero-filled first, so callbacks left unset stay null, and carries the
// version from the headers it was built against.
const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = OnCoreError;
  return events;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = OnGlobalRemove;
  return events;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = OnStateChanged;
  events.param_changed = OnParamChanged;
  events.process = OnProcess;
  return events;
}();

}  // namespace

void PipeWireStream::Impl::End(const std::string& why) {
  // The stopping check comes first so a shutdown never flips ended_; exchange makes a second
  // cause, such as a core error after a node removal, return silently.
  if (stopping || owner->ended_.exchange(true)) return;
  LOMUND_LOG_INFO("{}", why);
  if (on_ended) on_ended();
}

void PipeWireStream::Impl::OnParamChanged(std::uint32_t id, const spa_pod* param) {
  // Only a Format param is of interest; a null param means the format was cleared and is ignored.
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint32_t media_type = 0;
  std::uint32_t media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  width = info.size.width;
  height = info.size.height;
  // Any format other than BGRA, such as BGRx, counts as having no alpha.
  has_alpha = info.format == SPA_VIDEO_FORMAT_BGRA;
  std::array<std::uint8_t, 1024> buffer{};
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  // The pods are built into the local 1024-byte array, which must outlive the update call below
  // that reads them.
  std::array<const spa_pod*, 2> params{MappableBuffers(builder), HeaderMeta(builder)};
  pw_stream_update_params(stream, params.data(), static_cast<std::uint32_t>(params.size()));
}

void PipeWireStream::Impl::OnProcess() {
  // Only the newest picture counts: older ones queued behind it go back.
  pw_buffer* newest = nullptr;
  // Drains the queue: each older buffer is queued back at once so the producer can reuse it; with
  // three waiting, the first two go back and the third is kept.
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
    if (newest != nullptr) pw_stream_queue_buffer(stream, newest);
    newest = next;
  }
  if (newest == nullptr) return;
  // The timestamp is taken when the callback runs, not from the buffer; the compositor's own time
  // goes in a separate field.
  const std::int64_t now = SteadyNow100ns();
  spa_buffer* buffer = newest->buffer;
  StreamFrame frame;
  frame.timestamp = now;
  frame.width = width;
  frame.height = height;
  frame.has_alpha = has_alpha;
  auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
  bool corrupted = false;
  if (header != nullptr) {
    corrupted = (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
    // A non-positive pts becomes 0.
    frame.compositor_time_ns = header->pts > 0 ? header->pts : 0;
  }
  // Only the first plane is read; its data pointer is non-null only because the stream maps
  // buffers.
  if (buffer->n_datas > 0 && buffer->datas[0].data != nullptr && buffer->datas[0].chunk != nullptr) {
    const spa_data& plane = buffer->datas[0];
    const ChunkFacts facts{plane.maxsize, plane.chunk->offset, plane.chunk->size, plane.chunk->stride,
                           corrupted || (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0};
    if (const auto layout = LocatePicture(facts, width, height)) {
      frame.data = static_cast<std::uint8_t*>(plane.data) + layout->offset;
      frame.stride = layout->stride;
      // frame.data points into the PipeWire buffer, which is queued back right after the handler
      // returns, so the handler must copy what it keeps.
      if (on_frame) on_frame(frame);
    }
  }
  pw_stream_queue_buffer(stream, newest);
}

// Takes ownership of fd: it is closed or handed to PipeWire on every path.
PipeWireStream::PipeWireStream(int fd, std::uint32_t node_id, FrameHandler on_frame, EndedHandler on_ended)
    : impl_(std::make_unique<Impl>()) {
  InitPipeWire();
  impl_->owner = this;
  impl_->node_id = node_id;
  impl_->on_frame = std::move(on_frame);
  impl_->on_ended = std::move(on_ended);
  impl_->loop = pw_thread_loop_new("lomund-capture", nullptr);
  if (impl_->loop == nullptr) {
    ::close(fd);
    LOMUND_FAIL("could not make the PipeWire loop");
  }
  pw_thread_loop_lock(impl_->loop);
  impl_->context = pw_context_new(pw_thread_loop_get_loop(impl_->loop), nullptr, 0);
  if (impl_->context != nullptr) impl_->core = pw_context_connect_fd(impl_->context, fd, nullptr, 0);
  if (impl_->core == nullptr) {
    if (impl_->context == nullptr) ::close(fd);  // connect_fd owns the fd even when it fails
    pw_thread_loop_unlock(impl_->loop);
    // The lock is released first because Stop takes it itself.
    Stop();
    LOMUND_FAIL("could not connect to the PipeWire remote of the screen cast");
  }
  pw_core_add_listener(impl_->core, &impl_->core_listener, &kCoreEvents, impl_.get());
  impl_->registry = pw_core_get_registry(impl_->core, PW_VERSION_REGISTRY, 0);
  if (impl_->registry != nullptr) {
    pw_registry_add_listener(impl_->registry, &impl_->registry_listener, &kRegistryEvents, impl_.get());
  }
  impl_->stream = pw_stream_new(impl_->core, "lomund screen capture",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  // Stays negative when no stream could be made, sending that case down the failure path below.
  int connected = -1;
  if (impl_->stream != nullptr) {
    pw_stream_add_listener(impl_->stream, &impl_->stream_listener, &kStreamEvents, impl_.get());
    std::array<std::uint8_t, 1024> buffer{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    const spa_pod* formats = VideoFormats(builder);
    // MAP_BUFFERS makes PipeWire map buffer memory so OnProcess can read datas[0].data directly.
    connected = pw_stream_connect(impl_->stream, PW_DIRECTION_INPUT, node_id,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  &formats, 1);
  }
  pw_thread_loop_unlock(impl_->loop);
  if (connected < 0) {
    Stop();
    LOMUND_FAIL("could not connect to the screen cast's PipeWire node {}", node_id);
  }
  if (pw_thread_loop_start(impl_->loop) < 0) {
    Stop();
    LOMUND_FAIL("could not start the PipeWire loop");
  }
}

PipeWireStream::~PipeWireStream() { Stop(); }

// Disconnects under the lock with stopping set, then stops the loop thread without holding the
// lock, since stopping joins that thread; only then are listeners removed and objects destroyed,
// stream before registry before core before context.
void PipeWireStream::Stop() {
  Impl& impl = *impl_;
  if (impl.loop == nullptr) return;
  pw_thread_loop_lock(impl.loop);
  impl.stopping = true;
  if (impl.stream != nullptr) pw_stream_disconnect(impl.stream);
  pw_thread_loop_unlock(impl.loop);
  pw_thread_loop_stop(impl.loop);
  if (impl.stream != nullptr) {
    spa_hook_remove(&impl.stream_listener);
    pw_stream_destroy(impl.stream);
  }
  if (impl.registry != nullptr) {
    spa_hook_remove(&impl.registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(impl.registry));
  }
  if (impl.core != nullptr) {
    spa_hook_remove(&impl.core_listener);
    pw_core_disconnect(impl.core);
  }
  if (impl.context != nullptr) pw_context_destroy(impl.context);
  pw_thread_loop_destroy(impl.loop);
  // Resetting Impl nulls loop, which makes later calls return early; owner is restored because End
  // reads it.
  impl = Impl{};
  impl.owner = this;
}

}  // namespace lomund::platform::portal
