#pragma once
// What the libavcodec encoder transforms share: one input and one output
// stream without identifiers of their own, output samples made by the
// transform from each packet, and the codec context's life.

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "lomund/platform/codec/transform.h"

namespace lomund::platform::codec {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct FrameDeleter {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

class AvEncoderTransform : public IMFTransform {
 public:
  HRESULT GetAttributes(ComPtr<IMFAttributes>* attributes) override;
  HRESULT GetStreamCount(std::uint32_t* input_streams, std::uint32_t* output_streams) override;
  HRESULT GetStreamIDs(std::uint32_t input_size, std::uint32_t* input_ids, std::uint32_t output_size,
                       std::uint32_t* output_ids) override;
  HRESULT GetOutputStreamInfo(std::uint32_t stream_id, MFT_OUTPUT_STREAM_INFO* info) override;
  HRESULT GetOutputCurrentType(std::uint32_t stream_id, ComPtr<IMFMediaType>* type) override;
  HRESULT GetOutputAvailableType(std::uint32_t stream_id, std::uint32_t index, ComPtr<IMFMediaType>* type) override;
  HRESULT ProcessOutput(std::uint32_t flags, std::uint32_t count, MFT_OUTPUT_DATA_BUFFER* buffers,
                        std::uint32_t* status) override;

 protected:
  AvEncoderTransform();

  // Whether ProcessInput may take `sample` now.
  HRESULT CheckInput(std::uint32_t stream_id, const IMFSample* sample, std::uint32_t flags) const;
  // Sends a picture or block, or null to drain. EAGAIN is MF_E_NOTACCEPTING.
  HRESULT Send(const AVFrame* frame);
  // Puts time, duration and flags of a packet on its sample.
  virtual void Stamp(const AVPacket& packet, IMFSample* sample) = 0;
  // Adds what only an open codec knows to a copy of the output type.
  virtual HRESULT DescribeOutput(IMFMediaType* type) = 0;

  ComPtr<IMFAttributes> attributes_;
  ComPtr<IMFMediaType> input_type_;
  ComPtr<IMFMediaType> output_type_;
  CodecContextPtr context_;
  PacketPtr packet_;
};

// A copy of `type` that the caller may change.
ComPtr<IMFMediaType> CopyType(const IMFMediaType& type);

}  // namespace lomund::platform::codec
