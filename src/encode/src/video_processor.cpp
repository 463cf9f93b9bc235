/*
 * Converts GPU textures of any size into NV12 textures of a fixed size with the D3D11 video
 * processor, keeping the source's shape and filling the rest with a background colour. kOutputs
 * output textures are kept. StaleAreas tracks, for each one, what changed since it was last
 * written, and OutputReach turns a changed source area into the output pixels the scaler reads it
 * into, so each call redraws only that part. The processor and the destination rectangle are
 * rebuilt whenever the source size changes, and every output is then redrawn whole.
 */
#include "lomund/encode/video_processor.h"

#include <array>

#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/platform/codec/video.h"
#include "output_reach.h"
#include "stale_areas.h"

namespace lomund::encode {
namespace {

using namespace lomund::platform::codec;
using platform::gfx::Texture2D;

// The part of the output the source fills, keeping its shape; the rest is
// background.
RECT DestinationRect(std::uint32_t w, std::uint32_t h, std::uint32_t width, std::uint32_t height) {
  // Example: a 1920x1080 source in a 1280x1024 output is relatively wider (1.78 > 1.25). Its
  // height therefore becomes 1280*1080/1920 = 720, and it sits from row 152 to row 872. Equal
  // aspect ratios keep the whole output.
  RECT rect{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  const double source_aspect = static_cast<double>(w) / h;
  const double output_aspect = static_cast<double>(width) / height;
  if (source_aspect > output_aspect) {
    const auto scaled = static_cast<std::int32_t>(width / source_aspect);
    rect.top = (static_cast<std::int32_t>(height) - scaled) / 2;
    rect.bottom = rect.top + scaled;
  } else if (output_aspect > source_aspect) {
    const auto scaled = static_cast<std::int32_t>(height * source_aspect);
    rect.left = (static_cast<std::int32_t>(width) - scaled) / 2;
    rect.right = rect.left + scaled;
  }
  return rect;
}

// An empty rectangle becomes all zeros, which ToNv12 reads as nothing to redraw.
RECT ToRect(const platform::gfx::Rect& rect) {
  if (rect.empty()) return {};
  return {static_cast<std::int32_t>(rect.left), static_cast<std::int32_t>(rect.top),
          static_cast<std::int32_t>(rect.right), static_cast<std::int32_t>(rect.bottom)};
}

class SwscaleVideoProcessor final : public VideoProcessor {
 public:
  // shared_from_this keeps the device alive as long as the processor, and it requires the device
  // to be owned by a shared pointer. The outputs are created once here, at the fixed size; only
  // the processor changes with the source.
  SwscaleVideoProcessor(platform::gfx::Device* device, std::uint32_t width, std::uint32_t height)
      : device_(device->shared_from_this()), width_(width), height_(height) {
    LOMUND_CHECK(width_ % 2 == 0 && height_ % 2 == 0, "NV12 needs even output dimensions, got {}x{}", width, height);
    video_device_ = QueryVideoDevice(device_.get());
    video_context_ = QueryVideoContext(device_.get());
    for (platform::gfx::TexturePtr& output : outputs_) {
      LOMUND_CHECK_HR(device_->CreateTexture2D(platform::gfx::PixelFormat::Nv12, width_, height_, &output));
    }
  }

  // `index` chooses which output texture is written and returned, and `changed` is in source
  // pixels. The returned texture is overwritten by a later call with the same index.
  const platform::gfx::TexturePtr& ToNv12(Texture2D* source, const platform::gfx::Rect& changed,
                                          std::size_t index) override {
    LOMUND_CHECK(index < kOutputs, "no output {} of {}", index, kOutputs);
    LOMUND_CHECK(source != nullptr, "no source texture to convert");
    const D3D11_TEXTURE2D_DESC source_desc = DescriptionOf(*source);
    LOMUND_CHECK(source_desc.Width > 0 && source_desc.Height > 0, "source texture has a zero dimension");
    EnsureProcessorFor(source_desc.Width, source_desc.Height);
    Texture2D* output = outputs_[index].get();
    // The changed area is widened to the output pixels it reaches and merged into every output's
    // pending area. This output's pending area is then taken and cleared; after a size change it
    // is the whole picture.
    const RECT target = ToRect(platform::gfx::ClippedTo(
        stale_.Write(index, OutputReach(changed, source_desc.Width, source_desc.Height, destination_, width_, height_)),
        width_, height_));

    // clang-format off
    const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input_desc;
    ComPtr<ID3D11VideoProcessorInputView> input_view;
    LOMUND_CHECK_HR(video_device_->CreateVideoProcessorInputView(
        source, enumerator_.get(), &input_desc, input_view.put()));
    const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output_desc;
    ComPtr<ID3D11VideoProcessorOutputView> output_view;
    LOMUND_CHECK_HR(video_device_->CreateVideoProcessorOutputView(
        output, enumerator_.get(), &output_desc, output_view.put()));
    // clang-format on
    if (target.left == target.right) return outputs_[index];  // it holds this picture already
    // Limits the blit to the stale area. Pixels outside it keep what earlier conversions wrote
    // into this texture.
    video_context_->VideoProcessorSetOutputTargetRect(processor_.get(), TRUE, &target);
    D3D11_VIDEO_PROCESSOR_STREAM stream;
    stream.Enable = TRUE;
    stream.pInputSurface = input_view.get();
    LOMUND_CHECK_HR(video_context_->VideoProcessorBlt(processor_.get(), output_view.get(), 0, 1, &stream));
    return outputs_[index];
  }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

 private:
  // The enumerator and processor are rebuilt only when none exists yet or the source size changed.
  // The log line is skipped on the first build.
  void EnsureProcessorFor(std::uint32_t w, std::uint32_t h) {
    if (processor_ && w == source_width_ && h == source_height_) return;
    if (processor_) LOMUND_LOG_INFO("source {}x{} -> {}x{}", w, h, width_, height_);
    source_width_ = w;
    source_height_ = h;

    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content;
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    content.InputFrameRate = {0, 0};
    content.InputWidth = w;
    content.InputHeight = h;
    content.OutputFrameRate = {0, 0};
    content.OutputWidth = width_;
    content.OutputHeight = height_;
    content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
    processor_.reset();
    enumerator_.reset();
    LOMUND_CHECK_HR(video_device_->CreateVideoProcessorEnumerator(&content, enumerator_.put()));
    LOMUND_CHECK_HR(video_device_->CreateVideoProcessor(enumerator_.get(), 0, processor_.put()));

    // destination_ keeps the same rectangle in unsigned form for OutputReach. It never goes
    // negative, because the scaled side never exceeds the output's.
    const RECT destination = DestinationRect(w, h, width_, height_);
    destination_ = {static_cast<std::uint32_t>(destination.left), static_cast<std::uint32_t>(destination.top),
                    static_cast<std::uint32_t>(destination.right), static_cast<std::uint32_t>(destination.bottom)};
    // Every output was drawn with the old geometry, so each one must be redrawn whole.
    stale_.MarkAllStale();
    video_context_->VideoProcessorSetStreamDestRect(processor_.get(), 0, TRUE, &destination);
    const D3D11_VIDEO_COLOR_YCbCrA black{0.0625f, 0.5f, 0.5f, 1.0f};
    video_context_->VideoProcessorSetOutputBackgroundColor(processor_.get(), TRUE, &black);
    // Sources are read as full-range RGB and written as studio-range BT.709 YCbCr.
    video_context_->VideoProcessorSetStreamColorSpace1(processor_.get(), 0, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    video_context_->VideoProcessorSetOutputColorSpace1(processor_.get(), DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    video_context_->VideoProcessorSetStreamOutputRate(processor_.get(), 0, D3D11_VIDEO_PROCESSOR_OUTPUT_RATE_NORMAL,
                                                      FALSE, nullptr);
  }

  platform::gfx::DevicePtr device_;
  ComPtr<ID3D11VideoDevice> video_device_;
  ComPtr<ID3D11VideoContext> video_context_;
  ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
  ComPtr<ID3D11VideoProcessor> processor_;
  std::array<platform::gfx::TexturePtr, kOutputs> outputs_;
  StaleAreas<kOutputs> stale_;
  platform::gfx::Rect destination_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t source_width_ = 0;
  std::uint32_t source_height_ = 0;
};

}  // namespace

// A null device is rejected here, because the constructor dereferences it.
std::unique_ptr<VideoProcessor> CreateVideoProcessor(platform::gfx::Device* device, std::uint32_t width,
                                                     std::uint32_t height) {
  LOMUND_CHECK(device != nullptr, "a video processor needs a texture device");
  return std::make_unique<SwscaleVideoProcessor>(device, width, height);
}

}  // namespace lomund::encode
