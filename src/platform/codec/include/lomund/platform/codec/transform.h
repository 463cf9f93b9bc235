#pragma once
// Media Foundation shaped encoder transforms on libavcodec: the transform and
// codec-property interfaces, activation objects, enumeration by category, the
// DXGI device manager and the start-up calls. Every transform here is
// synchronous; the H.264 ones read NV12 from memory or from a texture of the
// graphics device, the AAC one reads 16-bit PCM.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lomund/platform/codec/media_types.h"

namespace lomund::platform::codec {

enum MFT_MESSAGE_TYPE : std::uint32_t {
  MFT_MESSAGE_COMMAND_FLUSH = 0,
  MFT_MESSAGE_COMMAND_DRAIN = 1,
  MFT_MESSAGE_SET_D3D_MANAGER = 2,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
};

inline constexpr std::uint32_t MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
inline constexpr std::uint32_t MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES = 0x200;

struct MFT_OUTPUT_STREAM_INFO {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
};

struct MFT_OUTPUT_DATA_BUFFER {
  std::uint32_t stream_id = 0;
  ComPtr<IMFSample> sample;
  std::uint32_t status = 0;
};

// Codec properties.
enum CodecApiProperty : std::uint32_t {
  CODECAPI_AVLowLatencyMode,
  CODECAPI_AVEncCommonRateControlMode,
  CODECAPI_AVEncCommonMeanBitRate,
  CODECAPI_AVEncMPVDefaultBPictureCount,
  CODECAPI_AVEncMPVGOPSize,
  CODECAPI_AVEncVideoForceKeyFrame,
};
inline constexpr std::uint32_t eAVEncCommonRateControlMode_CBR = 0;

enum VariantType : std::uint16_t { VT_EMPTY, VT_BOOL, VT_UI4 };
inline constexpr std::int16_t VARIANT_TRUE = -1;
inline constexpr std::int16_t VARIANT_FALSE = 0;

struct VARIANT {
  VariantType vt = VT_EMPTY;
  std::int16_t boolVal = VARIANT_FALSE;
  std::uint32_t ulVal = 0;
};

class ICodecAPI {
 public:
  virtual ~ICodecAPI() = default;
  virtual HRESULT SetValue(CodecApiProperty property, const VARIANT* value) = 0;
};

class IMFTransform : public std::enable_shared_from_this<IMFTransform> {
 public:
  virtual ~IMFTransform() = default;
  virtual HRESULT GetAttributes(ComPtr<IMFAttributes>* attributes) = 0;
  virtual HRESULT GetStreamCount(std::uint32_t* input_streams, std::uint32_t* output_streams) = 0;
  virtual HRESULT GetStreamIDs(std::uint32_t input_size, std::uint32_t* input_ids, std::uint32_t output_size,
                               std::uint32_t* output_ids) = 0;
  virtual HRESULT GetOutputStreamInfo(std::uint32_t stream_id, MFT_OUTPUT_STREAM_INFO* info) = 0;
  virtual HRESULT SetInputType(std::uint32_t stream_id, IMFMediaType* type, std::uint32_t flags) = 0;
  virtual HRESULT SetOutputType(std::uint32_t stream_id, IMFMediaType* type, std::uint32_t flags) = 0;
  virtual HRESULT GetOutputCurrentType(std::uint32_t stream_id, ComPtr<IMFMediaType>* type) = 0;
  virtual HRESULT GetOutputAvailableType(std::uint32_t stream_id, std::uint32_t index, ComPtr<IMFMediaType>* type) = 0;
  virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, std::uintptr_t parameter) = 0;
  virtual HRESULT ProcessInput(std::uint32_t stream_id, IMFSample* sample, std::uint32_t flags) = 0;
  virtual HRESULT ProcessOutput(std::uint32_t flags, std::uint32_t count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                std::uint32_t* status) = 0;
  // The transform's codec properties, or null when it has none.
  virtual ComPtr<ICodecAPI> QueryCodecApi() { return nullptr; }
};

// Makes a transform. An activation that cannot make one (no such device, no
// such codec) fails with the reason.
class IMFActivate : public IMFAttributes {
 public:
  using Factory = std::function<HRESULT(ComPtr<IMFTransform>*)>;
  IMFActivate(std::wstring friendly_name, Factory factory);

  HRESULT ActivateObject(ComPtr<IMFTransform>* transform);
  // Drops the transform made last, if the activation still holds it.
  HRESULT ShutdownObject();

 private:
  Factory factory_;
  ComPtr<IMFTransform> active_;
};

using ActivateList = std::vector<ComPtr<IMFActivate>>;

enum MftCategory : std::uint32_t { MFT_CATEGORY_VIDEO_ENCODER, MFT_CATEGORY_AUDIO_ENCODER };

inline constexpr std::uint32_t MFT_ENUM_FLAG_SYNCMFT = 0x01;
inline constexpr std::uint32_t MFT_ENUM_FLAG_ASYNCMFT = 0x02;
inline constexpr std::uint32_t MFT_ENUM_FLAG_HARDWARE = 0x04;
inline constexpr std::uint32_t MFT_ENUM_FLAG_LOCALMFT = 0x10;
inline constexpr std::uint32_t MFT_ENUM_FLAG_SORTANDFILTER = 0x40;

struct MFT_REGISTER_TYPE_INFO {
  MediaGuid major_type;
  MediaGuid subtype;
};

// The encoders of a category in merit order. Video: with the hardware flag
// the VAAPI, NVENC and QSV encoders this libavcodec has; with the synchronous
// and local flags libx264. Audio: libavcodec's AAC encoder. `attributes`
// must be null.
HRESULT MFTEnum2(MftCategory category, std::uint32_t flags, const MFT_REGISTER_TYPE_INFO* input_type,
                 const MFT_REGISTER_TYPE_INFO* output_type, IMFAttributes* attributes, ActivateList* activates,
                 std::uint32_t* count);
HRESULT MFTEnumEx(MftCategory category, std::uint32_t flags, const MFT_REGISTER_TYPE_INFO* input_type,
                  const MFT_REGISTER_TYPE_INFO* output_type, ActivateList* activates, std::uint32_t* count);

// While alive, enumeration of `category` answers with what `list` gives for
// the flags instead of the libavcodec encoders. For tests of the code that
// drives transforms.
class ScopedTransformCatalog {
 public:
  using List = std::function<ActivateList(std::uint32_t flags)>;
  ScopedTransformCatalog(MftCategory category, List list);
  ~ScopedTransformCatalog();
  ScopedTransformCatalog(const ScopedTransformCatalog&) = delete;
  ScopedTransformCatalog& operator=(const ScopedTransformCatalog&) = delete;

 private:
  MftCategory category_;
};

// The DXGI device manager: hands a transform the device its textures live on.
class IMFDXGIDeviceManager {
 public:
  HRESULT ResetDevice(ID3D11Device* device, std::uint32_t reset_token);
  ID3D11Device* device() const noexcept { return device_; }

 private:
  ID3D11Device* device_ = nullptr;
};

HRESULT MFCreateDXGIDeviceManager(std::uint32_t* reset_token, ComPtr<IMFDXGIDeviceManager>* manager);

// Start-up and shutdown. Nothing needs starting on this platform; the calls
// keep their results (S_OK on a thread's first CoInitializeEx, S_FALSE after).
inline constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr std::uint32_t COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr std::uint32_t MF_VERSION = 0x00020070;
inline constexpr std::uint32_t MFSTARTUP_NOSOCKET = 0x1;
HRESULT CoInitializeEx(void* reserved, std::uint32_t flags);
void CoUninitialize();
HRESULT MFStartup(std::uint32_t version, std::uint32_t flags);
HRESULT MFShutdown();

}  // namespace lomund::platform::codec
