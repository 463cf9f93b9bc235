/*
 * Base for libavcodec encoders exposed as an IMFTransform with one input and one output stream,
 * both numbered 0. The reported output type is a copy of output_type_ that the derived class
 * completes from the open codec. Until context_ is set, CheckInput, Send and ProcessOutput return
 * MF_E_TRANSFORM_TYPE_NOT_SET. Each ProcessOutput call pulls one packet into the reused packet_,
 * copies its bytes into a new sample, lets Stamp set its timing and flags, and then empties
 * packet_.
 */
#include "av_transform.h"

#include <algorithm>

#include "av_status.h"

namespace lomund::platform::codec {

// The copy is a new type holding all items of `type`, so changes to it leave the original alone.
ComPtr<IMFMediaType> CopyType(const IMFMediaType& type) {
  ComPtr<IMFMediaType> copy;
  MFCreateMediaType(copy.put());
  type.CopyAllItems(copy.get());
  return copy;
}

// packet_ is allocated once here and reused by every ProcessOutput call.
AvEncoderTransform::AvEncoderTransform() : attributes_(MakeCom<IMFAttributes>()), packet_(av_packet_alloc()) {}

HRESULT AvEncoderTransform::GetAttributes(ComPtr<IMFAttributes>* attributes) {
  if (attributes == nullptr) return E_POINTER;
  *attributes = attributes_;
  return S_OK;
}

HRESULT AvEncoderTransform::GetStreamCount(std::uint32_t* input_streams, std::uint32_t* output_streams) {
  if (input_streams == nullptr || output_streams == nullptr) return E_POINTER;
  *input_streams = 1;
  *output_streams = 1;
  return S_OK;
}

HRESULT AvEncoderTransform::GetStreamIDs(std::uint32_t, std::uint32_t*, std::uint32_t, std::uint32_t*) {
  return E_NOTIMPL;
}

HRESULT AvEncoderTransform::GetOutputStreamInfo(std::uint32_t stream_id, MFT_OUTPUT_STREAM_INFO* info) {
  if (info == nullptr) return E_POINTER;
  if (stream_id != 0) return E_INVALIDARG;
  *info = {MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, 0, 0};
  return S_OK;
}

HRESULT AvEncoderTransform::GetOutputCurrentType(std::uint32_t stream_id, ComPtr<IMFMediaType>* type) {
  if (type == nullptr) return E_POINTER;
  if (stream_id != 0) return E_INVALIDARG;
  if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  // DescribeOutput works on a copy so its additions never pile up in output_type_ across calls.
  ComPtr<IMFMediaType> current = CopyType(*output_type_);
  const HRESULT hr = DescribeOutput(current.get());
  if (Failed(hr)) return hr;
  *type = current;
  return S_OK;
}

HRESULT AvEncoderTransform::GetOutputAvailableType(std::uint32_t stream_id, std::uint32_t index,
                                                   ComPtr<IMFMediaType>* type) {
  // Only one output type is offered: the current one. Before it is set, index 0 still fails with
  // MF_E_TRANSFORM_TYPE_NOT_SET.
  if (index != 0) return E_INVALIDARG;
  return GetOutputCurrentType(stream_id, type);
}

HRESULT AvEncoderTransform::CheckInput(std::uint32_t stream_id, const IMFSample* sample, std::uint32_t flags) const {
  if (sample == nullptr) return E_POINTER;
  if (stream_id != 0 || flags != 0) return E_INVALIDARG;
  return context_ ? S_OK : MF_E_TRANSFORM_TYPE_NOT_SET;
}

HRESULT AvEncoderTransform::Send(const AVFrame* frame) {
  if (!context_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  const int result = avcodec_send_frame(context_.get(), frame);
  // EAGAIN here means the encoder holds packets that ProcessOutput must pull before more input
  // fits.
  if (result == AVERROR(EAGAIN)) return MF_E_NOTACCEPTING;
  return HResultFromAv(result);
}

HRESULT AvEncoderTransform::ProcessOutput(std::uint32_t flags, std::uint32_t count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                          std::uint32_t* status) {
  if (buffers == nullptr || status == nullptr) return E_POINTER;
  if (flags != 0 || count != 1 || buffers[0].stream_id != 0) return E_INVALIDARG;
  *status = 0;
  if (!context_) return MF_E_TRANSFORM_TYPE_NOT_SET;
  const int result = avcodec_receive_packet(context_.get(), packet_.get());
  // EAGAIN wants more frames; EOF follows a drain. Both tell the caller to send input.
  if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return MF_E_TRANSFORM_NEED_MORE_INPUT;
  if (result < 0) return HResultFromAv(result);

  const auto size = static_cast<std::uint32_t>(packet_->size);
  ComPtr<IMFMediaBuffer> buffer;
  MFCreateMemoryBuffer(size, buffer.put());
  std::uint8_t* data = nullptr;
  buffer->Lock(&data, nullptr, nullptr);
  std::copy_n(packet_->data, size, data);
  buffer->Unlock();
  buffer->SetCurrentLength(size);
  ComPtr<IMFSample> sample;
  MFCreateSample(sample.put());
  sample->AddBuffer(buffer.get());
  // Stamp reads packet_'s fields, so it must run before av_packet_unref resets them.
  Stamp(*packet_, sample.get());
  av_packet_unref(packet_.get());
  buffers[0].sample = sample;
  return S_OK;
}

}  // namespace lomund::platform::codec
