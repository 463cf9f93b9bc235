#pragma once
// The Media Foundation shaped values the encoders work with: owning pointers,
// attribute stores, media types, memory and texture buffers, and samples.
// Every operation reports an HRESULT of the core model, so callers branch and
// report exactly as they would on the system's own transforms.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lomund/hresult.h"
#include "lomund/platform/gfx/device.h"

namespace lomund::platform::codec {

// Status codes of this facility beyond those of the core model.
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = MakeHResult(0xC00D36B4);
inline constexpr HRESULT MF_E_NOTACCEPTING = MakeHResult(0xC00D36B5);
inline constexpr HRESULT MF_E_INVALIDTYPE = MakeHResult(0xC00D36BD);
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = MakeHResult(0xC00D36C9);
inline constexpr HRESULT MF_E_NO_SAMPLE_DURATION = MakeHResult(0xC00D36CA);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = MakeHResult(0xC00D36E6);
inline constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = MakeHResult(0xC00D6D60);

// An owning, shared pointer with the get()/put() shape of COM pointers: put()
// releases what is held and hands out the slot for a creator to fill.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  explicit ComPtr(std::shared_ptr<T> pointer) : pointer_(std::move(pointer)) {}
  template <typename U>
  ComPtr(const ComPtr<U>& other) : pointer_(other.shared()) {}

  T* get() const noexcept { return pointer_.get(); }
  T* operator->() const noexcept { return pointer_.get(); }
  T& operator*() const noexcept { return *pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }
  ComPtr* put() noexcept {
    pointer_.reset();
    return this;
  }
  void reset() noexcept { pointer_.reset(); }
  const std::shared_ptr<T>& shared() const noexcept { return pointer_; }

 private:
  std::shared_ptr<T> pointer_;
};

template <typename T, typename... Args>
ComPtr<T> MakeCom(Args&&... args) {
  return ComPtr<T>(std::make_shared<T>(std::forward<Args>(args)...));
}

// Major types and subtypes.
enum MediaGuid : std::uint32_t {
  MFMediaType_Video,
  MFMediaType_Audio,
  MFVideoFormat_NV12,
  MFVideoFormat_H264,
  MFAudioFormat_PCM,
  MFAudioFormat_AAC,
};

enum AttributeKey : std::uint32_t {
  MF_MT_MAJOR_TYPE,
  MF_MT_SUBTYPE,
  MF_MT_AVG_BITRATE,
  MF_MT_FRAME_SIZE,
  MF_MT_FRAME_RATE,
  MF_MT_INTERLACE_MODE,
  MF_MT_PIXEL_ASPECT_RATIO,
  MF_MT_MPEG2_PROFILE,
  MF_MT_MAX_KEYFRAME_SPACING,
  MF_MT_MPEG_SEQUENCE_HEADER,
  MF_MT_AUDIO_BITS_PER_SAMPLE,
  MF_MT_AUDIO_SAMPLES_PER_SECOND,
  MF_MT_AUDIO_NUM_CHANNELS,
  MF_MT_AUDIO_BLOCK_ALIGNMENT,
  MF_MT_AUDIO_AVG_BYTES_PER_SECOND,
  MF_MT_ALL_SAMPLES_INDEPENDENT,
  MF_MT_AAC_PAYLOAD_TYPE,
  MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION,
  MF_MT_USER_DATA,
  MF_TRANSFORM_ASYNC,
  MF_TRANSFORM_ASYNC_UNLOCK,
  MF_LOW_LATENCY,
  MF_SA_D3D11_AWARE,
  MFT_FRIENDLY_NAME_Attribute,
  MFSampleExtension_CleanPoint,
};

inline constexpr std::uint32_t MFVideoInterlace_Progressive = 2;
inline constexpr std::int32_t TRUE = 1;
inline constexpr std::int32_t FALSE = 0;

// A typed key-value store. A missing key is MF_E_ATTRIBUTENOTFOUND, a key of
// another type MF_E_INVALIDTYPE.
class IMFAttributes {
 public:
  virtual ~IMFAttributes() = default;

  HRESULT SetUINT32(AttributeKey key, std::uint32_t value);
  HRESULT GetUINT32(AttributeKey key, std::uint32_t* value) const;
  HRESULT SetUINT64(AttributeKey key, std::uint64_t value);
  HRESULT GetUINT64(AttributeKey key, std::uint64_t* value) const;
  HRESULT SetGUID(AttributeKey key, MediaGuid value);
  HRESULT GetGUID(AttributeKey key, MediaGuid* value) const;
  HRESULT SetBlob(AttributeKey key, const std::uint8_t* data, std::uint32_t size);
  HRESULT GetBlobSize(AttributeKey key, std::uint32_t* size) const;
  HRESULT GetBlob(AttributeKey key, std::uint8_t* data, std::uint32_t capacity, std::uint32_t* size) const;
  HRESULT SetString(AttributeKey key, std::wstring value);
  HRESULT GetAllocatedString(AttributeKey key, std::wstring* value) const;
  HRESULT CopyAllItems(IMFAttributes* destination) const;

 private:
  using Value = std::variant<std::uint32_t, std::uint64_t, MediaGuid, std::vector<std::uint8_t>, std::wstring>;
  template <typename T>
  HRESULT Get(AttributeKey key, T* value) const;

  std::map<AttributeKey, Value> values_;
};

HRESULT MFSetAttributeSize(IMFAttributes* attributes, AttributeKey key, std::uint32_t width, std::uint32_t height);
HRESULT MFGetAttributeSize(const IMFAttributes* attributes, AttributeKey key, std::uint32_t* width,
                           std::uint32_t* height);
HRESULT MFSetAttributeRatio(IMFAttributes* attributes, AttributeKey key, std::uint32_t numerator,
                            std::uint32_t denominator);
HRESULT MFGetAttributeRatio(const IMFAttributes* attributes, AttributeKey key, std::uint32_t* numerator,
                            std::uint32_t* denominator);

class IMFMediaType : public IMFAttributes {};

HRESULT MFCreateMediaType(ComPtr<IMFMediaType>* type);

// A buffer of bytes. Lock gives its memory until Unlock. Always held by a
// ComPtr, so a sample can share a buffer it is given by plain pointer.
class IMFMediaBuffer : public std::enable_shared_from_this<IMFMediaBuffer> {
 public:
  virtual ~IMFMediaBuffer() = default;
  virtual HRESULT Lock(std::uint8_t** data, std::uint32_t* max_length, std::uint32_t* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(std::uint32_t* length) const = 0;
  virtual HRESULT SetCurrentLength(std::uint32_t length) = 0;
};

// A buffer that wraps a picture of the graphics device.
class IMF2DBuffer {
 public:
  virtual ~IMF2DBuffer() = default;
  virtual HRESULT GetContiguousLength(std::uint32_t* length) const = 0;
};

using ID3D11Device = gfx::Device;
using ID3D11Texture2D = gfx::Texture2D;

// The texture a buffer made by MFCreateDXGISurfaceBuffer wraps, or null.
gfx::Texture2D* SurfaceTextureOf(IMFMediaBuffer* buffer);

enum class InterfaceId { ID3D11Texture2D };
#define __uuidof(type) ::lomund::platform::codec::InterfaceId::type

HRESULT MFCreateMemoryBuffer(std::uint32_t max_length, ComPtr<IMFMediaBuffer>* buffer);
// The buffer holds a reference to the texture for as long as it lives.
HRESULT MFCreateDXGISurfaceBuffer(InterfaceId interface_id, const gfx::TexturePtr& texture, std::uint32_t subresource,
                                  std::int32_t bottom_up, ComPtr<IMFMediaBuffer>* buffer);

class IMFSample : public IMFAttributes {
 public:
  HRESULT AddBuffer(IMFMediaBuffer* buffer);
  HRESULT GetBufferCount(std::uint32_t* count) const;
  HRESULT GetBufferByIndex(std::uint32_t index, ComPtr<IMFMediaBuffer>* buffer) const;
  // The one buffer itself, or a new memory buffer holding all of them in turn.
  HRESULT ConvertToContiguousBuffer(ComPtr<IMFMediaBuffer>* buffer);
  HRESULT SetSampleTime(std::int64_t time);
  HRESULT GetSampleTime(std::int64_t* time) const;
  HRESULT SetSampleDuration(std::int64_t duration);
  HRESULT GetSampleDuration(std::int64_t* duration) const;

 private:
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;
  std::int64_t time_ = 0;
  std::int64_t duration_ = 0;
  bool has_time_ = false;
  bool has_duration_ = false;
};

HRESULT MFCreateSample(ComPtr<IMFSample>* sample);

}  // namespace lomund::platform::codec
