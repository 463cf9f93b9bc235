#pragma once
// The Direct3D 11 video processor shape on libswscale: scales a BGRA texture
// of the graphics device into a rectangle of an NV12 texture and converts it
// from full-range RGB to BT.709 limited-range YCbCr. Pictures outside the
// rectangle keep the background colour. A target rectangle limits what a
// blit brings up to date: the rest of the output keeps what it holds (with
// libswscale, whose filter cannot be cut, and in blocks of sixteen columns
// with our own scaler, some of it is written again with the same values).

#include <cstdint>
#include <memory>

extern "C" {
struct SwsContext;
}

#include "lomund/platform/codec/media_types.h"

namespace lomund::platform::codec {

// What a texture's description tells the video processor.
struct D3D11_TEXTURE2D_DESC {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  gfx::PixelFormat Format = gfx::PixelFormat::Bgra;
};

inline D3D11_TEXTURE2D_DESC DescriptionOf(const gfx::Texture2D& texture) {
  return {texture.width(), texture.height(), texture.format()};
}

struct RECT {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

enum D3D11_VIDEO_FRAME_FORMAT : std::uint32_t { D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE = 0 };
enum D3D11_VIDEO_USAGE : std::uint32_t { D3D11_VIDEO_USAGE_OPTIMAL_SPEED = 1 };

struct DXGI_RATIONAL {
  std::uint32_t Numerator = 0;
  std::uint32_t Denominator = 0;
};

struct D3D11_VIDEO_PROCESSOR_CONTENT_DESC {
  D3D11_VIDEO_FRAME_FORMAT InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
  DXGI_RATIONAL InputFrameRate;
  std::uint32_t InputWidth = 0;
  std::uint32_t InputHeight = 0;
  DXGI_RATIONAL OutputFrameRate;
  std::uint32_t OutputWidth = 0;
  std::uint32_t OutputHeight = 0;
  D3D11_VIDEO_USAGE Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
};

enum DXGI_COLOR_SPACE_TYPE : std::uint32_t {
  DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709 = 0,
  DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709 = 7,
  DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709 = 6,
};

enum D3D11_VIDEO_PROCESSOR_OUTPUT_RATE : std::uint32_t { D3D11_VIDEO_PROCESSOR_OUTPUT_RATE_NORMAL = 0 };

struct D3D11_VIDEO_COLOR_YCbCrA {
  float Y = 0;
  float Cb = 0;
  float Cr = 0;
  float A = 0;
};

enum D3D11_VPIV_DIMENSION : std::uint32_t { D3D11_VPIV_DIMENSION_TEXTURE2D = 1 };
enum D3D11_VPOV_DIMENSION : std::uint32_t { D3D11_VPOV_DIMENSION_TEXTURE2D = 1 };

struct D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC {
  std::uint32_t FourCC = 0;
  D3D11_VPIV_DIMENSION ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
  std::uint32_t MipSlice = 0;
  std::uint32_t ArraySlice = 0;
};

struct D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC {
  D3D11_VPOV_DIMENSION ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
  std::uint32_t MipSlice = 0;
};

// The input and output sizes a processor is made for.
class ID3D11VideoProcessorEnumerator {
 public:
  explicit ID3D11VideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& content) : content_(content) {}
  const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& content() const noexcept { return content_; }

 private:
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content_;
};

class BilinearNv12Scaler;

// One scaling and conversion set-up: the stream's destination rectangle,
// the background and the colour spaces, and the scaler they make (our own
// bilinear one where it suits the sizes, else a swscale context).
class ID3D11VideoProcessor {
 public:
  explicit ID3D11VideoProcessor(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& content);
  ~ID3D11VideoProcessor();
  ID3D11VideoProcessor(const ID3D11VideoProcessor&) = delete;
  ID3D11VideoProcessor& operator=(const ID3D11VideoProcessor&) = delete;

 private:
  friend class ID3D11VideoContext;
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC content_;
  RECT destination_;
  bool destination_set_ = false;
  RECT target_;
  bool target_set_ = false;
  D3D11_VIDEO_COLOR_YCbCrA background_{0.0625f, 0.5f, 0.5f, 1.0f};
  bool input_full_range_ = true;
  bool output_full_range_ = false;
  SwsContext* scaler_ = nullptr;
  std::unique_ptr<BilinearNv12Scaler> bilinear_;
};

class ID3D11VideoProcessorInputView {
 public:
  explicit ID3D11VideoProcessorInputView(gfx::Texture2D* texture) : texture_(texture) {}
  gfx::Texture2D* texture() const noexcept { return texture_; }

 private:
  gfx::Texture2D* texture_;
};

class ID3D11VideoProcessorOutputView {
 public:
  explicit ID3D11VideoProcessorOutputView(gfx::Texture2D* texture) : texture_(texture) {}
  gfx::Texture2D* texture() const noexcept { return texture_; }

 private:
  gfx::Texture2D* texture_;
};

struct D3D11_VIDEO_PROCESSOR_STREAM {
  std::int32_t Enable = 0;
  std::uint32_t OutputIndex = 0;
  std::uint32_t InputFrameOrField = 0;
  std::uint32_t PastFrames = 0;
  std::uint32_t FutureFrames = 0;
  ID3D11VideoProcessorInputView* pInputSurface = nullptr;
};

class ID3D11VideoDevice {
 public:
  explicit ID3D11VideoDevice(gfx::Device* device) : device_(device) {}

  HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* content,
                                         ComPtr<ID3D11VideoProcessorEnumerator>* enumerator);
  HRESULT CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator, std::uint32_t rate_conversion_index,
                               ComPtr<ID3D11VideoProcessor>* processor);
  // E_INVALIDARG for a texture of another device, or one not in BGRA.
  HRESULT CreateVideoProcessorInputView(ID3D11Texture2D* texture, ID3D11VideoProcessorEnumerator* enumerator,
                                        const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                        ComPtr<ID3D11VideoProcessorInputView>* view);
  // E_INVALIDARG for a texture of another device, or one not NV12 of the
  // enumerator's output size.
  HRESULT CreateVideoProcessorOutputView(ID3D11Texture2D* texture, ID3D11VideoProcessorEnumerator* enumerator,
                                         const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                         ComPtr<ID3D11VideoProcessorOutputView>* view);

 private:
  gfx::Device* device_;
};

// Works under the device lock, as every use of the device's textures does.
class ID3D11VideoContext {
 public:
  explicit ID3D11VideoContext(gfx::Device* device) : device_(device) {}

  void VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* processor, std::uint32_t stream, std::int32_t enable,
                                       const RECT* rect);
  // The part of the output a blit brings up to date; all of it when not
  // enabled. Widened to whole 2x2 blocks, the chroma's.
  void VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* processor, std::int32_t enable, const RECT* rect);
  void VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* processor, std::int32_t ycbcr,
                                              const D3D11_VIDEO_COLOR_YCbCrA* color);
  void VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* processor, std::uint32_t stream,
                                          DXGI_COLOR_SPACE_TYPE color_space);
  void VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* processor, DXGI_COLOR_SPACE_TYPE color_space);
  void VideoProcessorSetStreamOutputRate(ID3D11VideoProcessor* processor, std::uint32_t stream,
                                         D3D11_VIDEO_PROCESSOR_OUTPUT_RATE rate, std::int32_t repeat_frame,
                                         const DXGI_RATIONAL* custom_rate);
  HRESULT VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view,
                            std::uint32_t output_frame, std::uint32_t stream_count,
                            const D3D11_VIDEO_PROCESSOR_STREAM* streams);

 private:
  gfx::Device* device_;
};

// The video interfaces of a graphics device.
ComPtr<ID3D11VideoDevice> QueryVideoDevice(gfx::Device* device);
ComPtr<ID3D11VideoContext> QueryVideoContext(gfx::Device* device);

}  // namespace lomund::platform::codec
