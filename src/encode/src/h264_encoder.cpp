/*
 * Creates and drives a Media Foundation H.264 encoder transform that turns NV12 frames, from
 * system memory or from GPU textures, into encoded frames. CreateH264Encoder checks the
 * configuration and asks TryCreate for a hardware encoder first when preferred, then for a
 * synchronous software one. TryCreate walks the listed activations and keeps the first transform
 * whose Initialize succeeds. Initialize must run before any encoding: it fixes stream ids,
 * attaches the texture device manager if it can, sets the media types and rate control, and starts
 * streaming. Each Encode or EncodeTexture wraps the frame in a sample, submits it and pulls every
 * ready output, putting the cached sequence header before keyframes; Drain flushes what is left.
 */
#include "lomund/encode/h264_encoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/media/annex_b.h"
#include "lomund/platform/codec/transform.h"
#include "transform_support.h"

namespace lomund::encode {
namespace {

using namespace lomund::platform::codec;
using platform::gfx::TexturePtr;

// Maps the configured profile to the number stored in MF_MT_MPEG2_PROFILE: Baseline gives 66, High
// gives 100, and every other value falls to 77.
std::uint32_t ProfileNumber(H264Profile profile) {
  switch (profile) {
    case H264Profile::Baseline:
      return 66;
    case H264Profile::High:
      return 100;
    default:
      return 77;
  }
}

// Keyframe spacing in frames is the interval in seconds times the frame rate, truncated and never
// below 1. For 2 seconds at 30000/1001 fps it is 60000 / 1001 = 59, and a zero interval gives 1.
// The inner max keeps a zero denominator from dividing by zero.
std::uint32_t GopFrames(const H264EncoderConfig& config) {
  return std::max(config.keyframe_interval_seconds * config.fps_numerator / std::max(config.fps_denominator, 1u), 1u);
}

// Sets one boolean codec property when a codec API exists. A refusal is only logged at debug
// level, so the encoder keeps its default for that property and carries on.
void TrySetCodecApiBool(ICodecAPI* api, CodecApiProperty property, bool value, const char* label) {
  if (api == nullptr) return;
  VARIANT variant;
  variant.vt = VT_BOOL;
  variant.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  const HRESULT hr = api->SetValue(property, &variant);
  if (Failed(hr)) LOMUND_LOG_DEBUG("{} not accepted ({})", label, HResultToString(hr));
}

// Works like TrySetCodecApiBool, for a 32-bit unsigned property. A null api makes it a no-op,
// which is how settings are skipped on encoders without a codec API.
void TrySetCodecApiU32(ICodecAPI* api, CodecApiProperty property, std::uint32_t value, const char* label) {
  if (api == nullptr) return;
  VARIANT variant;
  variant.vt = VT_UI4;
  variant.ulVal = value;
  const HRESULT hr = api->SetValue(property, &variant);
  if (Failed(hr)) LOMUND_LOG_DEBUG("{} not accepted ({})", label, HResultToString(hr));
}

// Drives one synchronous encoder transform. (The system's asynchronous
// transforms, pumped through their event queue, do not exist here: every
// transform of this platform is synchronous.)
class LibavH264Encoder final : public H264Encoder, private TransformOutput {
 public:
  // frame_bytes_ is the NV12 size: a full luma plane plus half as many bytes of interleaved
  // chroma, so 1920x1080 gives 1920*1080*3/2 = 3,110,400. duration_100ns_ is one frame in 100 ns
  // units, truncated, so 30000/1001 fps gives 1001*10,000,000/30000 = 333,666. CreateH264Encoder
  // rejects a zero numerator before this runs.
  LibavH264Encoder(ComPtr<IMFTransform> transform, std::string name, bool hardware, const H264EncoderConfig& config)
      : transform_(std::move(transform)),
        name_(std::move(name)),
        hardware_(hardware),
        config_(config),
        frame_bytes_(std::uint64_t{config.width} * config.height * 3 / 2),
        duration_100ns_(std::uint64_t{config.fps_denominator} * 10'000'000 / config.fps_numerator) {}

  // Ends the stream and only warns on failure, so destruction never throws. The null test covers
  // an encoder built on no transform.
  ~LibavH264Encoder() override {
    if (transform_) {
      LOMUND_WARN_IF_FAILED(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0));
      LOMUND_WARN_IF_FAILED(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0));
    }
  }

  // Must be called once, before any Encode, EncodeTexture or Drain. Every failed check throws, and
  // InitializedOrNull turns that into a move to the next encoder. The steps run in this order:
  // async check, stream ids, texture device manager, media types, codec settings, output buffer
  // needs, then the streaming messages.
  void Initialize() {
    ComPtr<IMFAttributes> attributes;
    if (Succeeded(transform_->GetAttributes(attributes.put()))) {
      std::uint32_t async = 0;
      // A missing MF_TRANSFORM_ASYNC attribute counts as synchronous. A transform that sets it to
      // a non-zero value is rejected, because this class only submits input and pulls output
      // directly.
      async_ = Succeeded(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async != 0;
      LOMUND_CHECK(!async_, "{} is asynchronous; only synchronous transforms are driven", name_);
      LOMUND_WARN_IF_FAILED(attributes->SetUINT32(MF_LOW_LATENCY, TRUE));
    }

    std::uint32_t input_streams = 0, output_streams = 0;
    LOMUND_CHECK_HR(transform_->GetStreamCount(&input_streams, &output_streams));
    LOMUND_CHECK(input_streams >= 1 && output_streams >= 1, "encoder reports {} input and {} output streams",
                 input_streams, output_streams);
    // Only the first input stream and the first output stream are used, and at most 8 ids are
    // requested. E_NOTIMPL means the transform uses fixed ids, so both ids stay at their default
    // of 0.
    std::uint32_t input_ids[8] = {}, output_ids[8] = {};
    const HRESULT ids =
        transform_->GetStreamIDs(std::min(input_streams, 8u), input_ids, std::min(output_streams, 8u), output_ids);
    if (ids != E_NOTIMPL) {
      LOMUND_CHECK_HR(ids);
      input_stream_id_ = input_ids[0];
      output_stream_id_ = output_ids[0];
    }

    // The device manager is attached before the media types are set, so the types are negotiated
    // with the texture path already decided.
    AttachD3dManager();
    ConfigureTypes();
    ConfigureCodecApi();

    // These flags decide whether ProcessOutput must allocate output samples itself.
    // output_sample_size_ is the size of the buffer it then allocates.
    MFT_OUTPUT_STREAM_INFO stream_info;
    LOMUND_CHECK_HR(transform_->GetOutputStreamInfo(output_stream_id_, &stream_info));
    provides_samples_ =
        (stream_info.flags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    output_sample_size_ = stream_info.size;

    // Streaming starts only after the types are set. The destructor sends the matching end
    // messages.
    LOMUND_CHECK_HR(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    LOMUND_CHECK_HR(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
    LOMUND_LOG_INFO("{} ({}, {})", name_, hardware_ ? "hardware" : "software", async_ ? "async" : "sync");
  }

  // Copies the frame into a new system-memory sample and submits it. Every encoded frame the
  // encoder has ready is then appended to `out`, which may mean none or several.
  void Encode(std::span<const std::uint8_t> nv12, std::int64_t pts_100ns, std::vector<EncodedFrame>& out) override {
    EncodeSample(MakeInputSample(nv12, pts_100ns), out);
  }

  void EncodeTexture(const TexturePtr& texture, std::int64_t pts_100ns,
                     std::vector<EncodedFrame>& out) override {
    // gpu_input_ is true only when AttachD3dManager got the transform to accept the device
    // manager. Otherwise callers must hand in system-memory frames through Encode.
    LOMUND_CHECK(gpu_input_, "this encoder is not on the GPU path; use Encode with system memory");
    EncodeSample(MakeTextureSample(texture, pts_100ns), out);
  }

  bool gpu_input() const override { return gpu_input_; }

  // Announces end of stream and tells the encoder to flush its queued frames. Output is then
  // pulled until the encoder reports that it needs more input.
  void Drain(std::vector<EncodedFrame>& out) override {
    LOMUND_CHECK_HR(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0));
    LOMUND_CHECK_HR(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0));
    while (PullOutput(out)) {
    }
  }

  // May be called from another thread. The flag is consumed by the next SubmitInput, so several
  // requests before one frame give a single forced keyframe.
  void RequestKeyframe() override { force_keyframe_.store(true); }
  // Stays empty until an output has been pulled while the encoder's current output type carried a
  // header. A stream change clears it again.
  std::span<const std::uint8_t> sequence_header() const override { return sequence_header_; }
  bool hardware() const override { return hardware_; }
  const std::string& name() const override { return name_; }

 private:
  // Does nothing when the configuration has no device. The transform must report
  // MF_SA_D3D11_AWARE; then a DXGI device manager is made, bound to the device with its reset
  // token, and handed to the transform. Any failure is logged, the manager is dropped and
  // gpu_input_ stays false, so the encoder uses system memory instead of failing.
  void AttachD3dManager() {
    if (config_.device == nullptr) return;
    ComPtr<IMFAttributes> attributes;
    std::uint32_t aware = 0;
    if (Failed(transform_->GetAttributes(attributes.put())) ||
        Failed(attributes->GetUINT32(MF_SA_D3D11_AWARE, &aware)) || aware == 0) {
      LOMUND_LOG_WARN("{} takes no textures; frames will go through system memory", name_);
      return;
    }
    std::uint32_t reset_token = 0;
    HRESULT hr = MFCreateDXGIDeviceManager(&reset_token, d3d_manager_.put());
    if (Failed(hr)) {
      LOMUND_LOG_WARN("could not create a texture device manager ({}); using system memory", HResultToString(hr));
      return;
    }
    hr = d3d_manager_->ResetDevice(config_.device, reset_token);
    if (Failed(hr)) {
      LOMUND_LOG_WARN("ResetDevice failed ({}); using system memory", HResultToString(hr));
      d3d_manager_.reset();
      return;
    }
    hr = transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<std::uintptr_t>(d3d_manager_.get()));
    if (Succeeded(hr)) {
      gpu_input_ = true;
      LOMUND_LOG_DEBUG("{} accepted the texture device manager; frames stay in textures", name_);
    } else {
      LOMUND_LOG_WARN("{} refused the texture device manager ({}); using system memory", name_, HResultToString(hr));
      d3d_manager_.reset();
    }
  }

  // Media Foundation encoders take the output type before the input type, so the output type is
  // set first. Both types describe the same size, frame rate, progressive scan and square pixels.
  // Only the output type carries bitrate, profile and keyframe spacing, and a refused keyframe
  // spacing only causes a warning.
  void ConfigureTypes() {
    const std::uint32_t profile = ProfileNumber(config_.profile);
    ComPtr<IMFMediaType> output_type;
    LOMUND_CHECK_HR(MFCreateMediaType(output_type.put()));
    LOMUND_CHECK_HR(output_type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    LOMUND_CHECK_HR(output_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264));
    LOMUND_CHECK_HR(output_type->SetUINT32(MF_MT_AVG_BITRATE, config_.bitrate_bps));
    LOMUND_CHECK_HR(MFSetAttributeSize(output_type.get(), MF_MT_FRAME_SIZE, config_.width, config_.height));
    LOMUND_CHECK_HR(
        MFSetAttributeRatio(output_type.get(), MF_MT_FRAME_RATE, config_.fps_numerator, config_.fps_denominator));
    LOMUND_CHECK_HR(output_type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive));
    LOMUND_CHECK_HR(MFSetAttributeRatio(output_type.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1));
    LOMUND_CHECK_HR(output_type->SetUINT32(MF_MT_MPEG2_PROFILE, profile));
    const std::uint32_t gop_frames = GopFrames(config_);
    LOMUND_WARN_IF_FAILED(output_type->SetUINT32(MF_MT_MAX_KEYFRAME_SPACING, gop_frames));
    LOMUND_CHECK_HR(transform_->SetOutputType(output_stream_id_, output_type.get(), 0));

    ComPtr<IMFMediaType> input_type;
    LOMUND_CHECK_HR(MFCreateMediaType(input_type.put()));
    LOMUND_CHECK_HR(input_type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video));
    LOMUND_CHECK_HR(input_type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12));
    LOMUND_CHECK_HR(MFSetAttributeSize(input_type.get(), MF_MT_FRAME_SIZE, config_.width, config_.height));
    LOMUND_CHECK_HR(
        MFSetAttributeRatio(input_type.get(), MF_MT_FRAME_RATE, config_.fps_numerator, config_.fps_denominator));
    LOMUND_CHECK_HR(input_type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive));
    LOMUND_CHECK_HR(MFSetAttributeRatio(input_type.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1));
    LOMUND_CHECK_HR(transform_->SetInputType(input_stream_id_, input_type.get(), 0));
  }

  // Each setting is tried on its own, so an encoder that refuses one still keeps the others. The
  // settings ask for low latency, constant bitrate at the configured rate, no B-frames, and the
  // same GOP length as the media type.
  void ConfigureCodecApi() {
    codec_api_ = transform_->QueryCodecApi();
    if (!codec_api_) {
      LOMUND_LOG_WARN("{} takes no rate control settings; rate control is at its defaults", name_);
      return;
    }
    ICodecAPI* api = codec_api_.get();
    TrySetCodecApiBool(api, CODECAPI_AVLowLatencyMode, true, "AVLowLatencyMode");
    TrySetCodecApiU32(api, CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR, "rate control CBR");
    TrySetCodecApiU32(api, CODECAPI_AVEncCommonMeanBitRate, config_.bitrate_bps, "mean bitrate");
    TrySetCodecApiU32(api, CODECAPI_AVEncMPVDefaultBPictureCount, 0, "zero B-frames");
    TrySetCodecApiU32(api, CODECAPI_AVEncMPVGOPSize, GopFrames(config_), "GOP size");
  }

  // Throws unless the span holds exactly one NV12 frame of the configured size. The bytes are
  // copied, so the caller may reuse its buffer once Encode returns. The current length must be
  // set, or the new buffer would read as empty.
  ComPtr<IMFSample> MakeInputSample(std::span<const std::uint8_t> nv12, std::int64_t pts_100ns) {
    LOMUND_CHECK(nv12.size() == frame_bytes_, "NV12 frame is {} bytes, expected {} for {}x{}", nv12.size(),
                 frame_bytes_, config_.width, config_.height);
    ComPtr<IMFMediaBuffer> buffer;
    LOMUND_CHECK_HR(MFCreateMemoryBuffer(static_cast<std::uint32_t>(frame_bytes_), buffer.put()));
    std::uint8_t* destination = nullptr;
    LOMUND_CHECK_HR(buffer->Lock(&destination, nullptr, nullptr));
    std::memcpy(destination, nv12.data(), nv12.size());
    LOMUND_CHECK_HR(buffer->Unlock());
    LOMUND_CHECK_HR(buffer->SetCurrentLength(static_cast<std::uint32_t>(frame_bytes_)));
    return WrapInSample(buffer, pts_100ns);
  }

  ComPtr<IMFSample> MakeTextureSample(const TexturePtr& texture, std::int64_t pts_100ns) {
    LOMUND_CHECK(texture != nullptr, "no texture to encode");
    // The encoder reads the texture as NV12 of the configured size; anything
    // else would be read past its end.
    LOMUND_CHECK(texture->format() == platform::gfx::PixelFormat::Nv12 && texture->width() == config_.width &&
                     texture->height() == config_.height,
                 "texture is {}x{} {}, expected NV12 {}x{}", texture->width(), texture->height(),
                 texture->format() == platform::gfx::PixelFormat::Nv12 ? "NV12" : "BGRA", config_.width,
                 config_.height);
    ComPtr<IMFMediaBuffer> buffer;
    LOMUND_CHECK_HR(MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture, 0, FALSE, buffer.put()));
    // Wraps subresource 0 of the texture without a copy. The current length is taken from the
    // contiguous length only when the buffer exposes IMF2DBuffer and reports it.
    std::uint32_t length = 0;
    if (auto* two_d = dynamic_cast<IMF2DBuffer*>(buffer.get());
        two_d && Succeeded(two_d->GetContiguousLength(&length))) {
      LOMUND_WARN_IF_FAILED(buffer->SetCurrentLength(length));
    }
    return WrapInSample(buffer, pts_100ns);
  }

  // Every sample gets the caller's time stamp and one nominal frame duration, both in 100 ns
  // units.
  ComPtr<IMFSample> WrapInSample(const ComPtr<IMFMediaBuffer>& buffer, std::int64_t pts_100ns) {
    ComPtr<IMFSample> sample;
    LOMUND_CHECK_HR(MFCreateSample(sample.put()));
    LOMUND_CHECK_HR(sample->AddBuffer(buffer.get()));
    LOMUND_CHECK_HR(sample->SetSampleTime(pts_100ns));
    LOMUND_CHECK_HR(sample->SetSampleDuration(duration_100ns_));
    return sample;
  }

  // One frame goes in, then outputs are pulled until the encoder needs more input. Stream changes
  // in between are handled and pulling goes on.
  void EncodeSample(const ComPtr<IMFSample>& sample, std::vector<EncodedFrame>& out) {
    SubmitInput(sample);
    while (PullOutput(out)) {
    }
  }

  // A pending keyframe request is applied through the codec API just before this input is
  // submitted, so it targets this frame. With no codec API the request is dropped silently.
  void SubmitInput(const ComPtr<IMFSample>& sample) {
    if (force_keyframe_.exchange(false)) {
      TrySetCodecApiU32(codec_api_.get(), CODECAPI_AVEncVideoForceKeyFrame, 1, "force keyframe");
    }
    LOMUND_CHECK_HR(transform_->ProcessInput(input_stream_id_, sample.get(), 0));
  }

  // Returns false only when the encoder needs more input, which ends the callers' loops. A stream
  // change is renegotiated and returns true, so the caller asks again. Any other failure throws,
  // and a success without a sample appends nothing.
  bool PullOutput(std::vector<EncodedFrame>& out) {
    ComPtr<IMFSample> sample;
    const HRESULT hr = ProcessOutput(*transform_, &sample);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return false;
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      HandleStreamChange();
      return true;
    }
    LOMUND_CHECK_HR(hr);
    if (sample) AppendFrame(sample.get(), out);
    return true;
  }

  // Takes the first output type the encoder offers, as it is. The sequence header is cleared so
  // that the next output reads it again from the new type.
  void HandleStreamChange() {
    ComPtr<IMFMediaType> type;
    LOMUND_CHECK_HR(transform_->GetOutputAvailableType(output_stream_id_, 0, type.put()));
    LOMUND_CHECK_HR(transform_->SetOutputType(output_stream_id_, type.get(), 0));
    sequence_header_.clear();
    LOMUND_LOG_INFO("output type renegotiated");
  }

  // Reads MF_MT_MPEG_SEQUENCE_HEADER from the current output type. If it is missing or empty, the
  // header stays empty and AppendFrame tries again on the next frame. A failed read clears the
  // resized buffer, so zeros are never kept as a header.
  void CaptureSequenceHeader() {
    ComPtr<IMFMediaType> type;
    std::uint32_t size = 0;
    if (Failed(transform_->GetOutputCurrentType(output_stream_id_, type.put())) ||
        Failed(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) {
      return;
    }
    sequence_header_.resize(size);
    if (Failed(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, sequence_header_.data(), size, nullptr))) {
      sequence_header_.clear();
      return;
    }
    LOMUND_LOG_DEBUG("sequence header bytes={}", size);
  }

  // When the sample lacks a time or a duration, they fall back to 0 and one nominal frame. A frame
  // counts as a keyframe only when MFSampleExtension_CleanPoint is present and non-zero.
  void AppendFrame(IMFSample* sample, std::vector<EncodedFrame>& out) {
    if (sequence_header_.empty()) CaptureSequenceHeader();
    std::int64_t pts = 0;
    std::int64_t duration = static_cast<std::int64_t>(duration_100ns_);
    LOMUND_WARN_IF_FAILED(sample->GetSampleTime(&pts));
    LOMUND_WARN_IF_FAILED(sample->GetSampleDuration(&duration));
    std::uint32_t clean_point = 0;
    const bool keyframe = Succeeded(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) && clean_point != 0;

    ComPtr<IMFMediaBuffer> buffer;
    LOMUND_CHECK_HR(sample->ConvertToContiguousBuffer(buffer.put()));
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    LOMUND_CHECK_HR(buffer->Lock(&data, nullptr, &length));
    const std::span<const std::uint8_t> unit(data, length);
    scratch_.clear();
    // A keyframe that does not already begin with an SPS gets the cached sequence header in front,
    // so each keyframe carries the parameter sets.
    if (keyframe && !sequence_header_.empty() && !media::FirstNalTypeIs(unit, media::kNalTypeSps)) {
      scratch_.insert(scratch_.end(), sequence_header_.begin(), sequence_header_.end());
    }
    scratch_.insert(scratch_.end(), unit.begin(), unit.end());
    LOMUND_WARN_IF_FAILED(buffer->Unlock());
    // scratch_ is moved into the frame. The clear at the top of the next call puts the moved-from
    // vector back into a known empty state.
    out.push_back(EncodedFrame{std::move(scratch_), pts, duration, keyframe, {}});
  }

  ComPtr<IMFTransform> transform_;
  ComPtr<ICodecAPI> codec_api_;
  std::string name_;
  bool hardware_;
  bool async_ = false;
  H264EncoderConfig config_;
  std::uint64_t frame_bytes_;
  std::uint64_t duration_100ns_;
  std::uint32_t input_stream_id_ = 0;
  std::atomic<bool> force_keyframe_{false};
  bool gpu_input_ = false;
  ComPtr<IMFDXGIDeviceManager> d3d_manager_;
  std::vector<std::uint8_t> sequence_header_;
  std::vector<std::uint8_t> scratch_;
};

// Lists the encoders that take NV12 and produce H.264 under the given flags, and tries them in the
// order listed. An activation that fails to activate, or whose encoder rejects Initialize, is
// skipped. Null comes back when listing fails or no encoder succeeds.
std::unique_ptr<LibavH264Encoder> TryCreate(const H264EncoderConfig& config, std::uint32_t flags, bool hardware) {
  const MFT_REGISTER_TYPE_INFO input_info{MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output_info{MFMediaType_Video, MFVideoFormat_H264};
  ActivateList activates;
  std::uint32_t count = 0;
  const HRESULT hr =
      MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, flags, &input_info, &output_info, nullptr, &activates, &count);
  if (Failed(hr)) {
    LOMUND_LOG_DEBUG("listing the {} encoders failed ({})", hardware ? "hardware" : "software", HResultToString(hr));
    return nullptr;
  }
  for (const ComPtr<IMFActivate>& activate : activates) {
    if (!activate) continue;
    const std::string name = FriendlyName(*activate);
    ComPtr<IMFTransform> transform;
    const HRESULT activated = activate->ActivateObject(transform.put());
    if (Failed(activated)) {
      LOMUND_LOG_DEBUG("{} failed to activate ({})", name, HResultToString(activated));
      continue;
    }
    auto encoder = std::make_unique<LibavH264Encoder>(transform, name, hardware, config);
    if (auto initialized = InitializedOrNull(std::move(encoder), *activate, name)) return initialized;
  }
  return nullptr;
}

}  // namespace

// RPC_E_CHANGED_MODE means COM is already set up on this thread in another mode; it is used as it
// is and never uninitialised here. Any other success, S_FALSE included, is balanced by
// CoUninitialize in the destructor. Media Foundation is started without sockets.
MediaFoundationRuntime::MediaFoundationRuntime() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE);
  if (com != RPC_E_CHANGED_MODE) {
    LOMUND_CHECK_HR(com);
    com_initialised_ = true;
  }
  LOMUND_CHECK_HR(MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET));
}

// Shuts down in the reverse order of startup.
MediaFoundationRuntime::~MediaFoundationRuntime() {
  LOMUND_WARN_IF_FAILED(MFShutdown());
  if (com_initialised_) CoUninitialize();
}

// Checks that the dimensions are even and the frame rate is positive. Hardware encoders are tried
// first when preferred, then synchronous local software encoders. LOMUND_FAIL reports the failure
// when neither yields an encoder.
std::unique_ptr<H264Encoder> CreateH264Encoder(const H264EncoderConfig& config) {
  LOMUND_CHECK(config.width % 2 == 0 && config.height % 2 == 0, "NV12 requires even dimensions, got {}x{}",
               config.width, config.height);
  LOMUND_CHECK(config.fps_numerator > 0 && config.fps_denominator > 0, "frame rate must be positive");
  if (config.prefer_hardware) {
    if (auto encoder = TryCreate(config, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, true)) return encoder;
    // Once per run: the holding clip and every share would say it again.
    static std::atomic<bool> said{false};
    // The exchange lets exactly one caller, across all threads, see false and log the warning.
    if (!said.exchange(true)) {
      LOMUND_LOG_WARN(
          "no usable hardware H.264 encoder; falling back to software. Expect significant CPU cost at this "
          "resolution.");
    }
  }
  if (auto encoder =
          TryCreate(config, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER, false)) {
    return encoder;
  }
  LOMUND_FAIL("no H.264 encoder of libavcodec could be initialised");
}

}  // namespace lomund::encode
