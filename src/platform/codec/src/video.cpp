/*
 * Emulates a D3D11 video processor in software, converting a BGRA texture into a rectangle of an
 * NV12 texture. ID3D11VideoDevice checks its arguments and makes the enumerator, processor and
 * views. The ID3D11VideoContext setters store the destination and target rectangles, the
 * background colour and the colour ranges on the processor, and VideoProcessorBlt reads that
 * state. Each blit picks either BilinearNv12Scaler or a libswscale context, both kept on the
 * processor for reuse. Under the device lock it then fills uncovered output with the background
 * and scales into the luma and interleaved chroma planes.
 */
#include "lomund/platform/codec/video.h"

#include <algorithm>
#include <cmath>

#include "bilinear_nv12.h"
#include "lomund/platform/gfx/rect.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace lomund::platform::codec {
namespace {

// Both sides must lie in 1..16384 for an enumerator to be made.
bool SizeInRange(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= 16384 && height <= 16384;
}

// Clamps a 0..1 channel and rounds to the nearest byte: 0.5 gives lround(127.5) = 128, and -0.2 or
// 1.3 give 0 or 255.
std::uint8_t ToByte(float unit) { return static_cast<std::uint8_t>(std::lround(std::clamp(unit, 0.0f, 1.0f) * 255)); }

// Fills `area` of an NV12 picture (whole 2x2 blocks) with one colour.
void Fill(gfx::Texture2D& picture, const gfx::Rect& area, const D3D11_VIDEO_COLOR_YCbCrA& color) {
  // Luma and chroma planes share one pitch, and each chroma row holds one Cb,Cr byte pair per two
  // luma columns, so a pair's byte offset equals its even left luma column.
  const std::size_t pitch = picture.pitch();
  const std::uint8_t y = ToByte(color.Y), cb = ToByte(color.Cb), cr = ToByte(color.Cr);
  for (std::uint32_t row = area.top; row < area.bottom; ++row) {
    std::fill_n(picture.bytes().data() + row * pitch + area.left, area.right - area.left, y);
  }
  // Half as many chroma rows: area {2, 4, 6, 8} fills luma rows 4..7 at bytes 2..5, and chroma
  // rows 2..3 with pairs at bytes 2 and 4.
  for (std::uint32_t row = area.top / 2; row < area.bottom / 2; ++row) {
    std::uint8_t* pairs = picture.chroma().data() + row * pitch;
    // Stepping by 2 from the even left that TargetOf or the whole-picture rectangle gives keeps Cb
    // on even bytes; the x + 1 < pitch test keeps the Cr write inside the row.
    for (std::uint32_t x = area.left; x < area.right && x + 1 < pitch; x += 2) {
      pairs[x] = cb;
      pairs[x + 1] = cr;
    }
  }
}

// The target of a blit on `output`, widened to whole 2x2 blocks.
gfx::Rect TargetOf(const ID3D11VideoProcessorOutputView& view, const RECT& rect, bool set) {
  // Without a set rectangle the target is the whole output.
  const std::uint32_t width = view.texture()->width(), height = view.texture()->height();
  if (!set) return {0, 0, width, height};
  // Negative coordinates count as 0, left and top round down and right and bottom round up to even
  // numbers, and gfx::ClippedTo then bounds the result by the output size: {-3, 5, 9, 10} becomes
  // {0, 4, 10, 10}.
  const auto at = [](std::int32_t position) { return static_cast<std::uint32_t>(std::max(position, 0)); };
  return gfx::ClippedTo({at(rect.left) / 2 * 2, at(rect.top) / 2 * 2, (at(rect.right) + 1) / 2 * 2,
                         (at(rect.bottom) + 1) / 2 * 2},
                        width, height);
}

}  // namespace

// Until a destination rectangle is set, the scaled picture covers the whole output at the
// content's output size.
ID3D11VideoProcessor::ID3D11VideoProcessor(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& content)
    : content_(content),
      destination_{0, 0, static_cast<std::int32_t>(content.OutputWidth),
                   static_cast<std::int32_t>(content.OutputHeight)} {}

// Frees the libswscale context cached by the blits; sws_freeContext does nothing on null.
ID3D11VideoProcessor::~ID3D11VideoProcessor() { sws_freeContext(scaler_); }

HRESULT ID3D11VideoDevice::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* content,
                                                          ComPtr<ID3D11VideoProcessorEnumerator>* enumerator) {
  // Null arguments give E_POINTER before any size is checked; an out-of-range input or output size
  // gives E_INVALIDARG and leaves *enumerator untouched.
  if (content == nullptr || enumerator == nullptr) return E_POINTER;
  if (!SizeInRange(content->InputWidth, content->InputHeight) ||
      !SizeInRange(content->OutputWidth, content->OutputHeight)) {
    return E_INVALIDARG;
  }
  *enumerator = MakeCom<ID3D11VideoProcessorEnumerator>(*content);
  return S_OK;
}

// Only rate conversion index 0 exists. The processor keeps a copy of the enumerator's content
// description, which later fixes the source size that VideoProcessorBlt accepts.
HRESULT ID3D11VideoDevice::CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator,
                                                std::uint32_t rate_conversion_index,
                                                ComPtr<ID3D11VideoProcessor>* processor) {
  if (enumerator == nullptr || processor == nullptr) return E_POINTER;
  if (rate_conversion_index != 0) return E_INVALIDARG;
  *processor = MakeCom<ID3D11VideoProcessor>(enumerator->content());
  return S_OK;
}

HRESULT ID3D11VideoDevice::CreateVideoProcessorInputView(ID3D11Texture2D* texture,
                                                         ID3D11VideoProcessorEnumerator* enumerator,
                                                         const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                                         ComPtr<ID3D11VideoProcessorInputView>* view) {
  if (texture == nullptr || enumerator == nullptr || desc == nullptr || view == nullptr) return E_POINTER;
  // Inputs must be BGRA textures of this same device; their size is checked only at blit time,
  // against the content's input size.
  if (texture->device() != device_ || texture->format() != gfx::PixelFormat::Bgra) return E_INVALIDARG;
  *view = MakeCom<ID3D11VideoProcessorInputView>(texture);
  return S_OK;
}

HRESULT ID3D11VideoDevice::CreateVideoProcessorOutputView(ID3D11Texture2D* texture,
                                                          ID3D11VideoProcessorEnumerator* enumerator,
                                                          const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                                          ComPtr<ID3D11VideoProcessorOutputView>* view) {
  if (texture == nullptr || enumerator == nullptr || desc == nullptr || view == nullptr) return E_POINTER;
  // Outputs must be NV12 textures of this device at exactly the content's output size.
  if (texture->device() != device_ || texture->format() != gfx::PixelFormat::Nv12 ||
      texture->width() != enumerator->content().OutputWidth ||
      texture->height() != enumerator->content().OutputHeight) {
    return E_INVALIDARG;
  }
  *view = MakeCom<ID3D11VideoProcessorOutputView>(texture);
  return S_OK;
}

void ID3D11VideoContext::VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* processor, std::uint32_t,
                                                         std::int32_t enable, const RECT* rect) {
  if (processor == nullptr) return;
  // Only an enabled call with a rectangle stores it; VideoProcessorBlt later requires that
  // rectangle to lie inside the output.
  processor->destination_set_ = enable != FALSE && rect != nullptr;
  if (processor->destination_set_) processor->destination_ = *rect;
}

void ID3D11VideoContext::VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* processor, std::int32_t enable,
                                                           const RECT* rect) {
  if (processor == nullptr) return;
  // A disabled or null target makes TargetOf use the whole output.
  processor->target_set_ = enable != FALSE && rect != nullptr;
  if (processor->target_set_) processor->target_ = *rect;
}

void ID3D11VideoContext::VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* processor, std::int32_t ycbcr,
                                                                const D3D11_VIDEO_COLOR_YCbCrA* color) {
  // Only YCbCr colours are taken; an RGB colour or a null pointer leaves the previous background.
  if (processor != nullptr && ycbcr != FALSE && color != nullptr) processor->background_ = *color;
}

void ID3D11VideoContext::VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* processor, std::uint32_t,
                                                            DXGI_COLOR_SPACE_TYPE color_space) {
  // Any colour space other than full-range RGB marks the input as limited range.
  if (processor != nullptr) processor->input_full_range_ = color_space == DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
}

void ID3D11VideoContext::VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* processor,
                                                            DXGI_COLOR_SPACE_TYPE color_space) {
  // Any colour space other than full-range YCbCr marks the output as limited range; the two flags
  // pick the scaler and libswscale's range conversion.
  if (processor != nullptr) processor->output_full_range_ = color_space == DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709;
}

void ID3D11VideoContext::VideoProcessorSetStreamOutputRate(ID3D11VideoProcessor*, std::uint32_t,
                                                           D3D11_VIDEO_PROCESSOR_OUTPUT_RATE, std::int32_t,
                                                           const DXGI_RATIONAL*) {
  // Every input frame makes one output frame.
}

HRESULT ID3D11VideoContext::VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view,
                                              std::uint32_t output_frame, std::uint32_t stream_count,
                                              const D3D11_VIDEO_PROCESSOR_STREAM* streams) {
  // Only one enabled stream into output frame 0 is handled, and the source must have the size the
  // processor was made for.
  if (processor == nullptr || view == nullptr || streams == nullptr) return E_POINTER;
  if (output_frame != 0 || stream_count != 1 || streams[0].Enable == FALSE || streams[0].pInputSurface == nullptr) {
    return E_INVALIDARG;
  }
  gfx::Texture2D& source = *streams[0].pInputSurface->texture();
  gfx::Texture2D& output = *view->texture();
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& content = processor->content_;
  if (source.width() != content.InputWidth || source.height() != content.InputHeight) return E_INVALIDARG;

  const RECT& rect = processor->destination_;
  // The destination must be non-empty and lie wholly inside the output: on a 1920x1080 output, {0,
  // 0, 1920, 1081} gives E_INVALIDARG.
  const bool inside = 0 <= rect.left && rect.left < rect.right &&
                      rect.right <= static_cast<std::int32_t>(output.width()) && 0 <= rect.top &&
                      rect.top < rect.bottom && rect.bottom <= static_cast<std::int32_t>(output.height());
  if (!inside) return E_INVALIDARG;
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  // Our own scaler where it suits the sizes, else libswscale.
  const bool bilinear = processor->input_full_range_ && !processor->output_full_range_ &&
                        BilinearNv12Scaler::Suits(source.width(), source.height(), width, height);
  // BilinearNv12Scaler is used only for full-range input into limited-range output at sizes it
  // Suits. The instance on the processor is rebuilt when it is absent or does not Fit the current
  // sizes.
  if (bilinear) {
    if (processor->bilinear_ == nullptr ||
        !processor->bilinear_->Fits(source.width(), source.height(), width, height)) {
      processor->bilinear_ = std::make_unique<BilinearNv12Scaler>(source.width(), source.height(), width, height);
    }
  } else {
    // sws_getCachedContext returns previous when its parameters match and otherwise frees it and
    // returns a new context, so the colour details below are set only on a new one.
    SwsContext* const previous = processor->scaler_;
    // Full chroma input: by default libswscale reads chroma from pairs of
    // pixels, and for an odd width one pixel past the end of every row.
    processor->scaler_ = sws_getCachedContext(previous, static_cast<int>(source.width()),
                                              static_cast<int>(source.height()), AV_PIX_FMT_BGRA, width, height,
                                              AV_PIX_FMT_NV12, SWS_BILINEAR | SWS_FULL_CHR_H_INP, nullptr, nullptr,
                                              nullptr);
    if (processor->scaler_ == nullptr) return E_FAIL;
    if (processor->scaler_ != previous) {
      // BT.709 on both sides with the processor's range flags; brightness 0, and contrast and
      // saturation of 1 << 16, which is 1.0 in libswscale's 16.16 fixed point.
      const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
      sws_setColorspaceDetails(processor->scaler_, bt709, processor->input_full_range_ ? 1 : 0, bt709,
                               processor->output_full_range_ ? 1 : 0, 0, 1 << 16, 1 << 16);
    }
  }

  const gfx::Rect target = TargetOf(*view, processor->target_, processor->target_set_);
  // An empty target writes nothing, but the scaler chosen above stays on the processor for the
  // next blit.
  if (target.empty()) return S_OK;
  // The device lock is held for the rest of the blit while output pixels are written.
  auto lock = device_->Lock();
  // A destination covering the whole output skips the background fill.
  const bool whole = width == static_cast<int>(output.width()) && height == static_cast<int>(output.height());
  // libswscale writes the whole rectangle, and the background goes first.
  const gfx::Rect filled = bilinear ? target : gfx::Rect{0, 0, output.width(), output.height()};
  if (!whole) Fill(output, filled, processor->background_);
  // Both planes use the output pitch. For a destination at left 5, top 3, the luma start is 3 *
  // pitch + 5 and the chroma start is row 1, byte 4, the pair for columns 4 and 5.
  const int pitch = static_cast<int>(output.pitch());
  // The chroma plane has one row and one Cb,Cr pair per two luma rows and
  // columns, so the rectangle starts at half its offsets there.
  std::uint8_t* const planes[2] = {
      output.bytes().data() + std::size_t(rect.top) * pitch + rect.left,
      output.chroma().data() + std::size_t(rect.top / 2) * pitch + (rect.left / 2) * 2,
  };
  if (bilinear) {
    // The target in the scaled rectangle's own pixels.
    const auto within = [](std::uint32_t at, std::int32_t start) {
      return static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{at} - start, 0));
    };
    // Converts the target into destination coordinates, clamped at 0: with rect.left 100,
    // target.left 120 gives 20 and target.left 40 gives 0.
    const gfx::Rect area{within(target.left, rect.left), within(target.top, rect.top),
                         within(target.right, rect.left), within(target.bottom, rect.top)};
    processor->bilinear_->Scale(source.bytes().data(), source.pitch(), planes[0], planes[1], output.pitch(), area);
    return S_OK;
  }
  // libswscale gets one packed BGRA input plane and two NV12 output planes that share the output
  // pitch; the slice runs over every source row from row 0.
  const int pitches[2] = {pitch, pitch};
  const std::uint8_t* const input[1] = {source.bytes().data()};
  const int input_pitch[1] = {static_cast<int>(source.pitch())};
  sws_scale(processor->scaler_, input, input_pitch, 0, static_cast<int>(source.height()), planes, pitches);
  return S_OK;
}

// Each call makes a new video device bound to `device`.
ComPtr<ID3D11VideoDevice> QueryVideoDevice(gfx::Device* device) { return MakeCom<ID3D11VideoDevice>(device); }

// Likewise, each call makes a new context, whose blits lock `device`.
ComPtr<ID3D11VideoContext> QueryVideoContext(gfx::Device* device) { return MakeCom<ID3D11VideoContext>(device); }

}  // namespace lomund::platform::codec
