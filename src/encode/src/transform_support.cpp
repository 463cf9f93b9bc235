/*
 * Holds the output-side helpers that the encoders share. One helper makes a single ProcessOutput
 * call and supplies its own output sample when the transform does not; the other gives an encoder
 * activation a readable name.
 */
#include "transform_support.h"

#include "lomund/error.h"
#include "lomund/utf.h"

namespace lomund::encode {

using namespace lomund::platform::codec;

HRESULT TransformOutput::ProcessOutput(IMFTransform& transform, ComPtr<IMFSample>* sample) const {
  MFT_OUTPUT_DATA_BUFFER output;
  output.stream_id = output_stream_id_;
  if (!provides_samples_) {
    ComPtr<IMFMediaBuffer> memory;
    ComPtr<IMFSample> allocated;
    LOMUND_CHECK_HR(MFCreateMemoryBuffer(output_sample_size_, memory.put()));
    LOMUND_CHECK_HR(MFCreateSample(allocated.put()));
    LOMUND_CHECK_HR(allocated->AddBuffer(memory.get()));
    output.sample = allocated;
  }
  std::uint32_t status = 0;
  // Exactly one output buffer is passed, for the stored stream id, and the status flags are not
  // read. Whatever sample the call left in the buffer goes to the caller, even on failure.
  const HRESULT hr = transform.ProcessOutput(0, 1, &output, &status);
  *sample = output.sample;
  return hr;
}

std::string FriendlyName(const IMFActivate& activate) {
  std::wstring wide;
  std::string name;
  if (Succeeded(activate.GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &wide))) {
    name = WideToUtf8(wide);
  }
  return name.empty() ? "<unnamed encoder>" : name;
}

}  // namespace lomund::encode
