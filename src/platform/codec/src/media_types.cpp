/*
 * Implements the attribute, media type, buffer and sample objects behind this Media
 * Foundation-shaped API. Attributes are a map from key to a variant whose alternative is set by
 * the setter used. Sizes and ratios are stored as two 32-bit halves of one UINT64. Memory buffers
 * take their storage from a process-wide pool of recycled blocks and give it back on destruction.
 * Surface buffers carry a texture in place of bytes, and samples hold shared references to their
 * buffers plus an optional time and duration.
 */
#include "lomund/platform/codec/media_types.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace lomund::platform::codec {

// A missing key and a mismatched type are separate errors. A UINT32 read as UINT64, for example,
// gives MF_E_INVALIDTYPE, with no widening.
template <typename T>
HRESULT IMFAttributes::Get(AttributeKey key, T* value) const {
  if (value == nullptr) return E_POINTER;
  const auto found = values_.find(key);
  if (found == values_.end()) return MF_E_ATTRIBUTENOTFOUND;
  const T* stored = std::get_if<T>(&found->second);
  if (stored == nullptr) return MF_E_INVALIDTYPE;
  *value = *stored;
  return S_OK;
}

HRESULT IMFAttributes::SetUINT32(AttributeKey key, std::uint32_t value) {
  // Replaces any earlier value of any type under the same key.
  values_[key] = value;
  return S_OK;
}

HRESULT IMFAttributes::GetUINT32(AttributeKey key, std::uint32_t* value) const { return Get(key, value); }

HRESULT IMFAttributes::SetUINT64(AttributeKey key, std::uint64_t value) {
  values_[key] = value;
  return S_OK;
}

HRESULT IMFAttributes::GetUINT64(AttributeKey key, std::uint64_t* value) const { return Get(key, value); }

HRESULT IMFAttributes::SetGUID(AttributeKey key, MediaGuid value) {
  values_[key] = value;
  return S_OK;
}

HRESULT IMFAttributes::GetGUID(AttributeKey key, MediaGuid* value) const { return Get(key, value); }

HRESULT IMFAttributes::SetBlob(AttributeKey key, const std::uint8_t* data, std::uint32_t size) {
  // Null data with size 0 stores an empty blob.
  if (data == nullptr && size > 0) return E_POINTER;
  values_[key] = std::vector<std::uint8_t>(data, data + size);
  return S_OK;
}

HRESULT IMFAttributes::GetBlobSize(AttributeKey key, std::uint32_t* size) const {
  if (size == nullptr) return E_POINTER;
  std::vector<std::uint8_t> blob;
  // Get copies the whole blob just to report its size.
  const HRESULT hr = Get(key, &blob);
  if (Succeeded(hr)) *size = static_cast<std::uint32_t>(blob.size());
  return hr;
}

HRESULT IMFAttributes::GetBlob(AttributeKey key, std::uint8_t* data, std::uint32_t capacity,
                               std::uint32_t* size) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return MF_E_ATTRIBUTENOTFOUND;
  const auto* blob = std::get_if<std::vector<std::uint8_t>>(&found->second);
  if (blob == nullptr) return MF_E_INVALIDTYPE;
  // The capacity must hold the entire blob; nothing is partially copied. size is optional.
  if (blob->size() > capacity || (data == nullptr && !blob->empty())) return E_INVALIDARG;
  std::copy(blob->begin(), blob->end(), data);
  if (size != nullptr) *size = static_cast<std::uint32_t>(blob->size());
  return S_OK;
}

HRESULT IMFAttributes::SetString(AttributeKey key, std::wstring value) {
  values_[key] = std::move(value);
  return S_OK;
}

HRESULT IMFAttributes::GetAllocatedString(AttributeKey key, std::wstring* value) const { return Get(key, value); }

HRESULT IMFAttributes::CopyAllItems(IMFAttributes* destination) const {
  if (destination == nullptr) return E_POINTER;
  // Replaces the destination's whole map, dropping keys only it had.
  destination->values_ = values_;
  return S_OK;
}

namespace {

// 1920 and 1080, for example, pack to (1920 << 32) | 1080. The first argument is always the high
// half.
std::uint64_t Pack(std::uint32_t high, std::uint32_t low) { return (std::uint64_t{high} << 32) | low; }

HRESULT Unpack(const IMFAttributes* attributes, AttributeKey key, std::uint32_t* high, std::uint32_t* low) {
  if (attributes == nullptr || high == nullptr || low == nullptr) return E_POINTER;
  std::uint64_t packed = 0;
  // Fails as GetUINT64 does when the key is missing or not stored as UINT64.
  const HRESULT hr = attributes->GetUINT64(key, &packed);
  if (Failed(hr)) return hr;
  *high = static_cast<std::uint32_t>(packed >> 32);
  *low = static_cast<std::uint32_t>(packed);
  return S_OK;
}

}  // namespace

HRESULT MFSetAttributeSize(IMFAttributes* attributes, AttributeKey key, std::uint32_t width, std::uint32_t height) {
  if (attributes == nullptr) return E_POINTER;
  return attributes->SetUINT64(key, Pack(width, height));
}

HRESULT MFGetAttributeSize(const IMFAttributes* attributes, AttributeKey key, std::uint32_t* width,
                           std::uint32_t* height) {
  return Unpack(attributes, key, width, height);
}

HRESULT MFSetAttributeRatio(IMFAttributes* attributes, AttributeKey key, std::uint32_t numerator,
                            std::uint32_t denominator) {
  if (attributes == nullptr) return E_POINTER;
  return attributes->SetUINT64(key, Pack(numerator, denominator));
}

HRESULT MFGetAttributeRatio(const IMFAttributes* attributes, AttributeKey key, std::uint32_t* numerator,
                            std::uint32_t* denominator) {
  return Unpack(attributes, key, numerator, denominator);
}

HRESULT MFCreateMediaType(ComPtr<IMFMediaType>* type) {
  if (type == nullptr) return E_POINTER;
  *type = MakeCom<IMFMediaType>();
  return S_OK;
}

namespace {

// Storage for memory buffers, recycled: an encoder makes a buffer of the same
// size for every picture, and a fresh allocation of that size costs page
// faults each time. The contents of a buffer are undefined until written.
class StoragePool {
 public:
  // Only a block of exactly the requested size is reused. The new allocation happens outside the
  // lock and is not zeroed.
  std::unique_ptr<std::uint8_t[]> Take(std::uint32_t size) {
    {
      const std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->first == size) {
          std::unique_ptr<std::uint8_t[]> block = std::move(it->second);
          free_.erase(it);
          return block;
        }
      }
    }
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
  }

  void Give(std::unique_ptr<std::uint8_t[]> block, std::uint32_t size) {
    const std::lock_guard lock(mutex_);
    // At 16 free blocks, the one given back earliest among those kept is dropped to make room.
    if (free_.size() == kMaxFreeBlocks) free_.erase(free_.begin());
    free_.emplace_back(size, std::move(block));
  }

 private:
  static constexpr std::size_t kMaxFreeBlocks = 16;
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::unique_ptr<std::uint8_t[]>>> free_;
};

StoragePool& Storage() {
  // Created on first use. Function-local static initialisation is thread-safe.
  static StoragePool pool;
  return pool;
}

class MemoryBuffer final : public IMFMediaBuffer {
 public:
  // max_length is fixed for the buffer's life, and the same value is used to return the block to
  // the pool.
  explicit MemoryBuffer(std::uint32_t max_length) : bytes_(Storage().Take(max_length)), max_length_(max_length) {}
  ~MemoryBuffer() override { Storage().Give(std::move(bytes_), max_length_); }
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;

  // Unlock does nothing, because the storage never moves while the buffer lives.
  HRESULT Lock(std::uint8_t** data, std::uint32_t* max_length, std::uint32_t* current_length) override {
    if (data == nullptr) return E_POINTER;
    *data = bytes_.get();
    if (max_length != nullptr) *max_length = max_length_;
    if (current_length != nullptr) *current_length = current_length_;
    return S_OK;
  }
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(std::uint32_t* length) const override {
    if (length == nullptr) return E_POINTER;
    *length = current_length_;
    return S_OK;
  }
  HRESULT SetCurrentLength(std::uint32_t length) override {
    // The length may equal the capacity but not exceed it.
    if (length > max_length_) return E_INVALIDARG;
    current_length_ = length;
    return S_OK;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::uint32_t max_length_;
  std::uint32_t current_length_ = 0;
};

// The picture stays in the texture, which the buffer keeps alive; only a
// transform that knows the graphics device reads it (in place), so Lock is
// refused.
class SurfaceBuffer final : public IMFMediaBuffer, public IMF2DBuffer {
 public:
  explicit SurfaceBuffer(gfx::TexturePtr texture) : texture_(std::move(texture)) {}

  gfx::Texture2D* texture() const noexcept { return texture_.get(); }

  HRESULT Lock(std::uint8_t**, std::uint32_t*, std::uint32_t*) override { return E_NOTIMPL; }
  HRESULT Unlock() override { return E_NOTIMPL; }
  HRESULT GetCurrentLength(std::uint32_t* length) const override {
    if (length == nullptr) return E_POINTER;
    *length = current_length_;
    return S_OK;
  }
  HRESULT SetCurrentLength(std::uint32_t length) override {
    // No bound is checked, since the texture carries no length to check against.
    current_length_ = length;
    return S_OK;
  }
  HRESULT GetContiguousLength(std::uint32_t* length) const override {
    if (length == nullptr) return E_POINTER;
    const std::uint64_t pixels = std::uint64_t{texture_->width()} * texture_->height();
    *length = static_cast<std::uint32_t>(texture_->format() == gfx::PixelFormat::Nv12 ? pixels * 3 / 2 : pixels * 4);
    return S_OK;
  }

 private:
  gfx::TexturePtr texture_;
  std::uint32_t current_length_ = 0;
};

}  // namespace

gfx::Texture2D* SurfaceTextureOf(IMFMediaBuffer* buffer) {
  // Only surface buffers return a texture; memory buffers and any other kind return null.
  const auto* surface = dynamic_cast<SurfaceBuffer*>(buffer);
  return surface == nullptr ? nullptr : surface->texture();
}

HRESULT MFCreateMemoryBuffer(std::uint32_t max_length, ComPtr<IMFMediaBuffer>* buffer) {
  if (buffer == nullptr) return E_POINTER;
  *buffer = MakeCom<MemoryBuffer>(max_length);
  return S_OK;
}

HRESULT MFCreateDXGISurfaceBuffer(InterfaceId interface_id, const gfx::TexturePtr& texture, std::uint32_t subresource,
                                  std::int32_t bottom_up, ComPtr<IMFMediaBuffer>* buffer) {
  if (buffer == nullptr || texture == nullptr) return E_POINTER;
  // Only a whole, top-down texture is accepted.
  if (interface_id != InterfaceId::ID3D11Texture2D || subresource != 0 || bottom_up != FALSE) return E_INVALIDARG;
  *buffer = MakeCom<SurfaceBuffer>(texture);
  return S_OK;
}

HRESULT IMFSample::AddBuffer(IMFMediaBuffer* buffer) {
  if (buffer == nullptr) return E_POINTER;
  // The sample shares ownership with the caller, which requires the buffer to be owned by a
  // shared_ptr already.
  buffers_.emplace_back(buffer->shared_from_this());
  return S_OK;
}

HRESULT IMFSample::GetBufferCount(std::uint32_t* count) const {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<std::uint32_t>(buffers_.size());
  return S_OK;
}

HRESULT IMFSample::GetBufferByIndex(std::uint32_t index, ComPtr<IMFMediaBuffer>* buffer) const {
  if (buffer == nullptr) return E_POINTER;
  if (index >= buffers_.size()) return E_INVALIDARG;
  *buffer = buffers_[index];
  return S_OK;
}

HRESULT IMFSample::ConvertToContiguousBuffer(ComPtr<IMFMediaBuffer>* buffer) {
  if (buffer == nullptr) return E_POINTER;
  if (buffers_.empty()) return E_FAIL;
  // A single buffer is returned itself, so writes through the result reach the sample.
  if (buffers_.size() == 1) {
    *buffer = buffers_.front();
    return S_OK;
  }
  std::vector<std::uint8_t> joined;
  // Joins the buffers in order up to each one's current length. It stops at the first buffer that
  // cannot be locked, a surface buffer for example.
  for (const ComPtr<IMFMediaBuffer>& part : buffers_) {
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    const HRESULT hr = part->Lock(&data, nullptr, &length);
    if (Failed(hr)) return hr;
    joined.insert(joined.end(), data, data + length);
    part->Unlock();
  }
  ComPtr<IMFMediaBuffer> contiguous;
  MFCreateMemoryBuffer(static_cast<std::uint32_t>(joined.size()), contiguous.put());
  std::uint8_t* target = nullptr;
  contiguous->Lock(&target, nullptr, nullptr);
  std::copy(joined.begin(), joined.end(), target);
  contiguous->Unlock();
  contiguous->SetCurrentLength(static_cast<std::uint32_t>(joined.size()));
  *buffer = contiguous;
  return S_OK;
}

HRESULT IMFSample::SetSampleTime(std::int64_t time) {
  time_ = time;
  // has_time_ tells an unset time apart from a time of zero.
  has_time_ = true;
  return S_OK;
}

HRESULT IMFSample::GetSampleTime(std::int64_t* time) const {
  if (time == nullptr) return E_POINTER;
  // A time that was never set gives MF_E_NO_SAMPLE_TIMESTAMP, not a zero time.
  if (!has_time_) return MF_E_NO_SAMPLE_TIMESTAMP;
  *time = time_;
  return S_OK;
}

HRESULT IMFSample::SetSampleDuration(std::int64_t duration) {
  duration_ = duration;
  has_duration_ = true;
  return S_OK;
}

HRESULT IMFSample::GetSampleDuration(std::int64_t* duration) const {
  if (duration == nullptr) return E_POINTER;
  // As with time, an unset duration is an error rather than zero.
  if (!has_duration_) return MF_E_NO_SAMPLE_DURATION;
  *duration = duration_;
  return S_OK;
}

HRESULT MFCreateSample(ComPtr<IMFSample>* sample) {
  if (sample == nullptr) return E_POINTER;
  *sample = MakeCom<IMFSample>();
  return S_OK;
}

}  // namespace lomund::platform::codec
