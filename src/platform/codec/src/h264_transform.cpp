// H.264 encoder transforms on libavcodec. Types and codec properties are only
// recorded; the codec opens when streaming begins, so a configuration the
// encoder refuses fails there.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "av_status.h"
#include "av_transform.h"
#include "catalog.h"

namespace lomund::platform::codec {
namespace {

// av_buffer_unref drops this one reference and nulls the local copy.
struct BufferRefDeleter {
  void operator()(AVBufferRef* ref) const noexcept { av_buffer_unref(&ref); }
};
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;

struct H264Codec {
  const char* name;
  AVHWDeviceType device_type;  // AV_HWDEVICE_TYPE_NONE for software
  const char* device_path;     // null: the default device of that type
};

// Tried in this order. An encoder missing from this libavcodec build is left out by
// MakeActivation.
constexpr H264Codec kHardwareCodecs[] = {
    {"h264_vaapi", AV_HWDEVICE_TYPE_VAAPI, "/dev/dri/renderD128"},
    {"h264_nvenc", AV_HWDEVICE_TYPE_CUDA, nullptr},
    {"h264_qsv", AV_HWDEVICE_TYPE_QSV, nullptr},
};
constexpr H264Codec kSoftwareCodec = {"libx264", AV_HWDEVICE_TYPE_NONE, nullptr};
constexpr int kMostSoftwareThreads = 4;

// What the codec properties asked for before streaming began.
struct CodecProperties {
  bool low_latency = false;
  // An empty optional means the property was never set, so Open falls back to the output type or
  // to the codec's default.
  std::optional<std::uint32_t> rate_control_mode;
  std::optional<std::uint32_t> mean_bitrate;
  std::optional<std::uint32_t> b_frames;
  std::optional<std::uint32_t> gop_size;
};

// Frees the reference on the sample buffer a picture points into.
void ReleaseBuffer(void* opaque, std::uint8_t*) { delete static_cast<ComPtr<IMFMediaBuffer>*>(opaque); }

// The output type is set first, then an input of the same size. BEGIN_STREAMING opens the codec.
// Each ProcessInput then points an AVFrame at the sample's memory or texture without copying, and
// hands it to the codec through Send.
class H264Transform final : public AvEncoderTransform, public ICodecAPI {
 public:
  H264Transform(const AVCodec* codec, const H264Codec& kind, BufferRefPtr device)
      : codec_(codec), kind_(kind), device_(std::move(device)) {
    attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 0);
    attributes_->SetUINT32(MF_SA_D3D11_AWARE, 1);
  }

  ComPtr<ICodecAPI> QueryCodecApi() override {
    // Aliasing constructor: the ICodecAPI pointer shares ownership with the whole transform, so it
    // keeps the transform alive.
    return ComPtr<ICodecAPI>(std::shared_ptr<ICodecAPI>(shared_from_this(), static_cast<ICodecAPI*>(this)));
  }

  HRESULT SetValue(CodecApiProperty property, const VARIANT* value) override {
    if (value == nullptr) return E_POINTER;
    // Low latency arrives as VT_BOOL; every other property is VT_UI4.
    if (property == CODECAPI_AVLowLatencyMode) {
      if (value->vt != VT_BOOL) return E_INVALIDARG;
    } else if (value->vt != VT_UI4) {
      return E_INVALIDARG;
    }
    if (property == CODECAPI_AVEncVideoForceKeyFrame) {
      // Accepted even while streaming. It applies to the next ProcessInput only.
      force_keyframe_ = value->ulVal != 0;
      return S_OK;
    }
    if (context_) return E_NOTIMPL;  // rate control is fixed once streaming
    switch (property) {
      case CODECAPI_AVLowLatencyMode:
        // VARIANT_TRUE is -1, so any value other than VARIANT_FALSE counts as true.
        properties_.low_latency = value->boolVal != VARIANT_FALSE;
        break;
      case CODECAPI_AVEncCommonRateControlMode:
        properties_.rate_control_mode = value->ulVal;
        break;
      case CODECAPI_AVEncCommonMeanBitRate:
        properties_.mean_bitrate = value->ulVal;
        break;
      case CODECAPI_AVEncMPVDefaultBPictureCount:
        properties_.b_frames = value->ulVal;
        break;
      case CODECAPI_AVEncMPVGOPSize:
        properties_.gop_size = value->ulVal;
        break;
      default:
        return E_INVALIDARG;
    }
    return S_OK;
  }

  HRESULT SetOutputType(std::uint32_t stream_id, IMFMediaType* type, std::uint32_t flags) override {
    if (type == nullptr) return E_POINTER;
    if (stream_id != 0 || flags != 0) return E_INVALIDARG;
    // Once the codec is open, the types can no longer change.
    if (context_) return MF_E_INVALIDMEDIATYPE;
    MediaGuid major{}, subtype{};
    std::uint32_t width = 0, height = 0, numerator = 0, denominator = 0;
    // Width and height must be even because NV12 chroma is subsampled by two each way. A frame
    // rate with a zero term is refused here because Open divides time by it.
    if (Failed(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || Failed(type->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
        major != MFMediaType_Video || subtype != MFVideoFormat_H264 ||
        Failed(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height)) || width == 0 || height == 0 ||
        width % 2 != 0 || height % 2 != 0 ||
        Failed(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &numerator, &denominator)) || numerator == 0 ||
        denominator == 0) {
      return MF_E_INVALIDMEDIATYPE;
    }
    output_type_ = CopyType(*type);
    return S_OK;
  }

  HRESULT SetInputType(std::uint32_t stream_id, IMFMediaType* type, std::uint32_t flags) override {
    if (type == nullptr) return E_POINTER;
    if (stream_id != 0 || flags != 0) return E_INVALIDARG;
    // The input needs the output type first, because its frame size must equal the output's
    // exactly; this transform does not scale.
    if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    if (context_) return MF_E_INVALIDMEDIATYPE;
    MediaGuid subtype{};
    std::uint64_t size = 0, output_size = 0;
    if (Failed(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12 ||
        Failed(type->GetUINT64(MF_MT_FRAME_SIZE, &size)) ||
        Failed(output_type_->GetUINT64(MF_MT_FRAME_SIZE, &output_size)) || size != output_size) {
      return MF_E_INVALIDMEDIATYPE;
    }
    input_type_ = CopyType(*type);
    // Kept for Open and for the size checks on each picture.
    MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width_, &height_);
    return S_OK;
  }

  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, std::uintptr_t) override {
    switch (message) {
      // The manager is not kept. COMMAND_FLUSH also does nothing here.
      case MFT_MESSAGE_SET_D3D_MANAGER:  // textures are read in place
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      case MFT_MESSAGE_COMMAND_FLUSH:
        return S_OK;
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
        // Opens once. Later BEGIN_STREAMING messages are no-ops until something else clears
        // context_.
        return context_ ? S_OK : Open();
      case MFT_MESSAGE_COMMAND_DRAIN:
        // A null frame puts libavcodec into draining, so the frames it holds come out.
        return Send(nullptr);
    }
    return E_INVALIDARG;
  }

  HRESULT ProcessInput(std::uint32_t stream_id, IMFSample* sample, std::uint32_t flags) override {
    HRESULT hr = CheckInput(stream_id, sample, flags);
    if (Failed(hr)) return hr;
    ComPtr<IMFMediaBuffer> buffer;
    // Only the first buffer of the sample is read.
    hr = sample->GetBufferByIndex(0, buffer.put());
    if (Failed(hr)) return hr;
    FramePtr picture(av_frame_alloc());
    if (gfx::Texture2D* texture = SurfaceTextureOf(buffer.get())) {
      hr = WrapTexture(buffer, *texture, picture.get());
    } else {
      hr = WrapMemory(buffer, picture.get());
    }
    if (Failed(hr)) return hr;
    std::int64_t time = 0;
    // A sample without a time passes AV_NOPTS_VALUE to the codec.
    picture->pts = Succeeded(sample->GetSampleTime(&time)) ? time : AV_NOPTS_VALUE;
    // Kept for Stamp, because some encoders leave packet durations unset.
    sample->GetSampleDuration(&input_duration_);
    picture->pict_type = std::exchange(force_keyframe_, false) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Only the VAAPI path sets hw_frames_ctx. Every other encoder is given the NV12 frame
    // directly.
    if (context_->hw_frames_ctx == nullptr) return Send(picture.get());

    FramePtr uploaded(av_frame_alloc());
    int result = av_hwframe_get_buffer(context_->hw_frames_ctx, uploaded.get(), 0);
    // Takes a VAAPI surface from the pool and uploads the NV12 planes to it.
    // av_hwframe_transfer_data does not carry pts or pict_type, so they are copied afterwards.
    if (result >= 0) result = av_hwframe_transfer_data(uploaded.get(), picture.get(), 0);
    if (result >= 0) result = av_frame_copy_props(uploaded.get(), picture.get());
    if (result < 0) return HResultFromAv(result);
    return Send(uploaded.get());
  }

 private:
  HRESULT Open() {
    // input_type_ can only be set after output_type_, so both exist past this check.
    if (!input_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    CodecContextPtr context(avcodec_alloc_context3(codec_));
    if (!context) return E_OUTOFMEMORY;
    std::uint32_t numerator = 0, denominator = 0, bitrate = 0, spacing = 0, profile = 0, low_latency = 0;
    // Attributes that are absent leave these at zero. A missing bitrate therefore means bit_rate 0
    // unless mean_bitrate was set.
    MFGetAttributeRatio(output_type_.get(), MF_MT_FRAME_RATE, &numerator, &denominator);
    output_type_->GetUINT32(MF_MT_AVG_BITRATE, &bitrate);
    context->width = static_cast<int>(width_);
    context->height = static_cast<int>(height_);
    // Units of 100 ns, the same as sample times, so pts and durations pass through unconverted.
    context->time_base = AVRational{1, 10'000'000};
    context->framerate = AVRational{static_cast<int>(numerator), static_cast<int>(denominator)};
    context->pix_fmt = AV_PIX_FMT_NV12;
    // Puts SPS and PPS in extradata, which DescribeOutput publishes as the sequence header.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->bit_rate = properties_.mean_bitrate.value_or(bitrate);
    // CBR caps the peak at the mean and buffers one second's worth. For example, 4,000,000 bit/s
    // gives a 4,000,000-bit buffer, clamped to the int range.
    if (properties_.rate_control_mode == eAVEncCommonRateControlMode_CBR) {
      context->rc_max_rate = context->bit_rate;
      context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(context->bit_rate, INT32_MAX));
    }
    // A GOP size set as a property wins over MF_MT_MAX_KEYFRAME_SPACING; with neither,
    // libavcodec's default applies.
    if (properties_.gop_size) {
      context->gop_size = static_cast<int>(*properties_.gop_size);
    } else if (Succeeded(output_type_->GetUINT32(MF_MT_MAX_KEYFRAME_SPACING, &spacing))) {
      context->gop_size = static_cast<int>(spacing);
    }
    if (properties_.b_frames) context->max_b_frames = static_cast<int>(*properties_.b_frames);
    if (Succeeded(output_type_->GetUINT32(MF_MT_MPEG2_PROFILE, &profile))) {
      // Only VAAPI turns baseline into constrained baseline. Any other profile value is passed on
      // as it is.
      context->profile = profile == FF_PROFILE_H264_BASELINE && kind_.device_type == AV_HWDEVICE_TYPE_VAAPI
                             ? FF_PROFILE_H264_CONSTRAINED_BASELINE
                             : static_cast<int>(profile);
    }
    // Either the codec property or the MF_LOW_LATENCY attribute turns on low delay.
    const bool low_delay =
        properties_.low_latency || (Succeeded(attributes_->GetUINT32(MF_LOW_LATENCY, &low_latency)) && low_latency);
    HRESULT hr = SetCodecOptions(context.get(), low_delay);
    if (Failed(hr)) return hr;
    // Options were already set on priv_data, so no dictionary is passed here.
    const int result = avcodec_open2(context.get(), codec_, nullptr);
    if (result < 0) return HResultFromAv(result);
    // context_ is set only on success, so a failed open leaves the transform unopened and a later
    // BEGIN_STREAMING tries again.
    context_ = std::move(context);
    return S_OK;
  }

  HRESULT SetCodecOptions(AVCodecContext* context, bool low_delay) {
    // The encoder's private options object, which av_opt_set addresses by option name.
    void* options = context->priv_data;
    const bool cbr = properties_.rate_control_mode == eAVEncCommonRateControlMode_CBR;
    int result = 0;
    switch (kind_.device_type) {
      case AV_HWDEVICE_TYPE_NONE:
        // Each thread encodes a slice of every picture: one per core this
        // process may use, up to four. libx264 would take one and a half per
        // core; past four the slices' own cost and their hand-offs grow while
        // a 720p or 1080p picture leaves little sooner.
        context->thread_count = std::min(av_cpu_count(), kMostSoftwareThreads);
        // Each step runs only if the one before succeeded, so result holds the first failure.
        result = av_opt_set(options, "preset", "veryfast", 0);
        if (result >= 0 && low_delay) result = av_opt_set(options, "tune", "zerolatency", 0);
        if (result >= 0) result = av_opt_set(options, "x264-params", "scenecut=0", 0);
        if (result >= 0) result = av_opt_set_int(options, "forced-idr", 1, 0);
        break;
      case AV_HWDEVICE_TYPE_VAAPI: {
        if (cbr) result = av_opt_set(options, "rc_mode", "CBR", 0);
        // VAAPI takes surfaces rather than memory frames. This pool of surfaces of the picture
        // size is filled by upload from NV12 in ProcessInput.
        BufferRefPtr frames(av_hwframe_ctx_alloc(device_.get()));
        if (!frames) return E_OUTOFMEMORY;
        auto* description = reinterpret_cast<AVHWFramesContext*>(frames->data);
        description->format = AV_PIX_FMT_VAAPI;
        description->sw_format = AV_PIX_FMT_NV12;
        description->width = context->width;
        description->height = context->height;
        description->initial_pool_size = 4;
        if (result >= 0) result = av_hwframe_ctx_init(frames.get());
        // A failure here, from rc_mode or from the init, frees frames through BufferRefPtr.
        if (result < 0) return HResultFromAv(result);
        context->pix_fmt = AV_PIX_FMT_VAAPI;
        // The codec context takes over the reference.
        context->hw_frames_ctx = frames.release();
        break;
      }
      case AV_HWDEVICE_TYPE_CUDA:
        if (cbr) result = av_opt_set(options, "rc", "cbr", 0);
        if (result >= 0 && low_delay) result = av_opt_set_int(options, "zerolatency", 1, 0);
        if (result >= 0) result = av_opt_set_int(options, "forced-idr", 1, 0);
        break;
      default:  // QSV
        // A depth of one keeps no pictures queued ahead of output.
        if (low_delay) result = av_opt_set_int(options, "async_depth", 1, 0);
        if (result >= 0) result = av_opt_set_int(options, "forced_idr", 1, 0);
        break;
    }
    return HResultFromAv(result);
  }

  // Points the picture into an NV12 texture of the input size, in place.
  HRESULT WrapTexture(const ComPtr<IMFMediaBuffer>& buffer, gfx::Texture2D& texture, AVFrame* picture) const {
    // Reading in place needs an NV12 texture of exactly the input size.
    if (texture.format() != gfx::PixelFormat::Nv12 || texture.width() != width_ || texture.height() != height_) {
      return E_INVALIDARG;
    }
    // Both planes use the texture's pitch.
    return WrapPlanes(buffer, texture.bytes(), texture.chroma().data(), texture.pitch(), picture);
  }

  // Points the picture into the sample's memory, NV12 without row padding.
  HRESULT WrapMemory(const ComPtr<IMFMediaBuffer>& buffer, AVFrame* picture) const {
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    HRESULT hr = buffer->Lock(&data, nullptr, &length);
    if (Failed(hr)) return hr;
    buffer->Unlock();  // memory buffers stay where they are
    // NV12 is width*height luma bytes plus half that again for interleaved chroma. For example,
    // 1280x720 needs 921,600 + 460,800 = 1,382,400 bytes.
    const std::size_t luma = std::size_t{width_} * height_;
    if (length < luma * 3 / 2) return E_INVALIDARG;
    // Unpadded, so chroma follows luma directly and the pitch equals the width.
    return WrapPlanes(buffer, {data, length}, data + luma, width_, picture);
  }

  // Points the picture at the luma plane at the start of `memory` and the
  // chroma plane at `chroma`, rows `pitch` bytes apart. The picture's buffer
  // keeps the sample's buffer, and so what that holds, until the codec lets
  // go of its last reference to the picture.
  HRESULT WrapPlanes(const ComPtr<IMFMediaBuffer>& buffer, std::span<std::uint8_t> memory, std::uint8_t* chroma,
                     std::uint32_t pitch, AVFrame* picture) const {
    // A heap-held reference that ReleaseBuffer deletes when libav drops its last reference to the
    // buffer. It is deleted here if the buffer cannot be created.
    auto* owner = new ComPtr<IMFMediaBuffer>(buffer);
    // Read-only, so libav will not write into the caller's sample memory.
    picture->buf[0] = av_buffer_create(memory.data(), memory.size(), ReleaseBuffer, owner, AV_BUFFER_FLAG_READONLY);
    if (picture->buf[0] == nullptr) {
      delete owner;
      return E_OUTOFMEMORY;
    }
    picture->format = AV_PIX_FMT_NV12;
    picture->width = static_cast<int>(width_);
    picture->height = static_cast<int>(height_);
    picture->data[0] = memory.data();
    picture->data[1] = chroma;
    // NV12 chroma rows hold width/2 Cb,Cr pairs, the same byte width as luma, so one pitch serves
    // both planes.
    picture->linesize[0] = picture->linesize[1] = static_cast<int>(pitch);
    return S_OK;
  }

  void Stamp(const AVPacket& packet, IMFSample* sample) override {
    // The time base is 100 ns, so pts is already a sample time.
    sample->SetSampleTime(packet.pts);
    // libx264 leaves packet durations unset; the frame rate is constant.
    sample->SetSampleDuration(packet.duration > 0 ? packet.duration : input_duration_);
    // Only key packets are marked as clean points.
    sample->SetUINT32(MFSampleExtension_CleanPoint, (packet.flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0);
  }

  HRESULT DescribeOutput(IMFMediaType* type) override {
    // Before the codec is open, the type gets no sequence header.
    if (context_ && context_->extradata_size > 0) {
      return type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, context_->extradata,
                           static_cast<std::uint32_t>(context_->extradata_size));
    }
    return S_OK;
  }

  const AVCodec* codec_;
  H264Codec kind_;
  BufferRefPtr device_;
  CodecProperties properties_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool force_keyframe_ = false;
  std::int64_t input_duration_ = 0;
};

// Returns null when this libavcodec lacks the encoder. The friendly name widens the narrow name
// character by character.
ComPtr<IMFActivate> MakeActivation(const H264Codec& kind) {
  const AVCodec* codec = avcodec_find_encoder_by_name(kind.name);
  if (codec == nullptr) return nullptr;
  const std::string name = kind.name;
  return MakeCom<IMFActivate>(
      std::wstring(name.begin(), name.end()), [codec, kind](ComPtr<IMFTransform>* transform) -> HRESULT {
        AVBufferRef* device = nullptr;
        if (kind.device_type != AV_HWDEVICE_TYPE_NONE) {
          const int result = av_hwdevice_ctx_create(&device, kind.device_type, kind.device_path, nullptr, 0);
          if (result < 0) return HResultFromAv(result);
        }
        *transform = MakeCom<H264Transform>(codec, kind, BufferRefPtr(device));
        return S_OK;
      });
}

}  // namespace

// Hardware encoders come in array order, skipping the absent ones; software means libx264 alone.
ActivateList H264EncoderActivations(bool hardware) {
  ActivateList activations;
  if (hardware) {
    for (const H264Codec& kind : kHardwareCodecs) {
      if (ComPtr<IMFActivate> activation = MakeActivation(kind)) activations.push_back(activation);
    }
  } else if (ComPtr<IMFActivate> activation = MakeActivation(kSoftwareCodec)) {
    activations.push_back(activation);
  }
  return activations;
}

}  // namespace lomund::platform::codec
