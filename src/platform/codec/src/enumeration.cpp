/*
 * Lists encoder activations for the video and audio encoder categories and provides the
 * process-wide startup calls around them. MFTEnumEx and MFTEnum2 both go through Enumerate, which
 * starts libav once, then uses a list installed by a ScopedTransformCatalog for that category if
 * there is one. Otherwise it matches the requested input and output subtypes and the flags against
 * the libavcodec H.264 or AAC encoders. The catalog slots are shared across threads under one
 * mutex. An IMFActivate builds a transform through its factory and holds the last one it built
 * until ShutdownObject.
 */
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "av_status.h"
#include "catalog.h"
#include "lomund/log.h"
#include "lomund/platform/codec/transform.h"

namespace lomund::platform::codec {
namespace {

// Guards g_catalogs, for both installation and enumeration.
std::mutex g_catalog_mutex;
// One slot per category, indexed by the category value, so that value must be below 2. An empty
// function means no override is installed.
ScopedTransformCatalog::List g_catalogs[2];

// libavcodec's own messages are detail behind the encoders' log lines.
void RouteAvLog(void* context, int level, const char* format, va_list arguments) {
  // Filters before formatting, so dropped messages cost nothing: levels above verbose, or any
  // message at all when the log level is above Debug.
  if (level > AV_LOG_VERBOSE || CurrentLogLevel() > LogLevel::Debug) return;
  // av_log_format_line2 truncates longer messages to this buffer.
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(context, level, format, arguments, line, sizeof line, &print_prefix);
  std::string_view text(line);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  LOMUND_LOG_DEBUG("libav: {}", text);
}

// Runs on the first of Enumerate or MFStartup. call_once makes the registration and the callback
// installation happen once, even across racing threads.
void StartLibav() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCodecTexts();
    av_log_set_callback(RouteAvLog);
  });
}

HRESULT Enumerate(MftCategory category, std::uint32_t flags, const MFT_REGISTER_TYPE_INFO* input_type,
                  const MFT_REGISTER_TYPE_INFO* output_type, ActivateList* activates, std::uint32_t* count) {
  // Null outputs and unknown categories are refused before libav is started or the outputs are
  // touched.
  if (activates == nullptr || count == nullptr) return E_POINTER;
  if (category != MFT_CATEGORY_VIDEO_ENCODER && category != MFT_CATEGORY_AUDIO_ENCODER) return E_INVALIDARG;
  StartLibav();
  activates->clear();
  bool overridden = false;
  {
    // The override runs while the lock is held, so it must not enumerate or create or destroy a
    // ScopedTransformCatalog; the mutex is not recursive.
    const std::lock_guard lock(g_catalog_mutex);
    overridden = static_cast<bool>(g_catalogs[category]);
    if (overridden) *activates = g_catalogs[category](flags);
  }
  const bool video = category == MFT_CATEGORY_VIDEO_ENCODER;
  // A null type matches anything. An installed override skips this matching altogether.
  const bool matches = video ? (input_type == nullptr || input_type->subtype == MFVideoFormat_NV12) &&
                                   (output_type == nullptr || output_type->subtype == MFVideoFormat_H264)
                             : (input_type == nullptr || input_type->subtype == MFAudioFormat_PCM) &&
                                   (output_type == nullptr || output_type->subtype == MFAudioFormat_AAC);
  // With video and HARDWARE|SYNCMFT, for example, the hardware encoders are assigned first and
  // libx264 is appended after them. Audio asked for with HARDWARE alone yields an empty list.
  if (!overridden && matches) {
    const bool hardware = (flags & MFT_ENUM_FLAG_HARDWARE) != 0;
    const bool software = (flags & (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT)) != 0;
    if (video && hardware) *activates = H264EncoderActivations(true);
    if (video && software) {
      const ActivateList more = H264EncoderActivations(false);
      activates->insert(activates->end(), more.begin(), more.end());
    }
    if (!video && software) *activates = AacEncoderActivations();
  }
  *count = static_cast<std::uint32_t>(activates->size());
  return S_OK;
}

// Per-thread nesting count of CoInitializeEx calls.
thread_local int t_com_initialisations = 0;

}  // namespace

IMFActivate::IMFActivate(std::wstring friendly_name, Factory factory) : factory_(std::move(factory)) {
  SetString(MFT_FRIENDLY_NAME_Attribute, std::move(friendly_name));
}

// Each call builds a new transform. A failing factory leaves both *transform and the held
// transform as they were.
HRESULT IMFActivate::ActivateObject(ComPtr<IMFTransform>* transform) {
  if (transform == nullptr) return E_POINTER;
  ComPtr<IMFTransform> made;
  const HRESULT hr = factory_(made.put());
  if (Failed(hr)) return hr;
  // Keeps the transform alive until ShutdownObject.
  active_ = made;
  *transform = made;
  return S_OK;
}

HRESULT IMFActivate::ShutdownObject() {
  active_.reset();
  return S_OK;
}

HRESULT MFTEnum2(MftCategory category, std::uint32_t flags, const MFT_REGISTER_TYPE_INFO* input_type,
                 const MFT_REGISTER_TYPE_INFO* output_type, IMFAttributes* attributes, ActivateList* activates,
                 std::uint32_t* count) {
  // Creation attributes are not supported.
  if (attributes != nullptr) return E_INVALIDARG;
  return Enumerate(category, flags, input_type, output_type, activates, count);
}

HRESULT MFTEnumEx(MftCategory category, std::uint32_t flags, const MFT_REGISTER_TYPE_INFO* input_type,
                  const MFT_REGISTER_TYPE_INFO* output_type, ActivateList* activates, std::uint32_t* count) {
  return Enumerate(category, flags, input_type, output_type, activates, count);
}

// The slot holds only one list. A later scope of the same category replaces it, and whichever
// scope is destroyed first empties it.
ScopedTransformCatalog::ScopedTransformCatalog(MftCategory category, List list) : category_(category) {
  const std::lock_guard lock(g_catalog_mutex);
  g_catalogs[category_] = std::move(list);
}

ScopedTransformCatalog::~ScopedTransformCatalog() {
  const std::lock_guard lock(g_catalog_mutex);
  g_catalogs[category_] = nullptr;
}

// Only the device is recorded; the reset token is not checked.
HRESULT IMFDXGIDeviceManager::ResetDevice(ID3D11Device* device, std::uint32_t) {
  if (device == nullptr) return E_POINTER;
  device_ = device;
  return S_OK;
}

HRESULT MFCreateDXGIDeviceManager(std::uint32_t* reset_token, ComPtr<IMFDXGIDeviceManager>* manager) {
  if (reset_token == nullptr || manager == nullptr) return E_POINTER;
  *reset_token = 1;
  *manager = MakeCom<IMFDXGIDeviceManager>();
  return S_OK;
}

HRESULT CoInitializeEx(void* reserved, std::uint32_t) {
  if (reserved != nullptr) return E_INVALIDARG;
  // Only the first call on a thread returns S_OK; nested calls return S_FALSE and raise the count.
  return t_com_initialisations++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // The count never drops below zero, even with unmatched calls.
  if (t_com_initialisations > 0) --t_com_initialisations;
}

HRESULT MFStartup(std::uint32_t version, std::uint32_t) {
  // Any version other than MF_VERSION is refused before libav starts.
  if (version != MF_VERSION) return E_INVALIDARG;
  StartLibav();
  return S_OK;
}

HRESULT MFShutdown() { return S_OK; }

}  // namespace lomund::platform::codec
