#pragma once
// What the H.264 and AAC encoders share in driving a transform.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "lomund/log.h"
#include "lomund/platform/codec/transform.h"

namespace lomund::encode {

// The output side of a synchronous encoder transform.
class TransformOutput {
 protected:
  // One ProcessOutput call on the output stream. When the transform does not
  // provide samples it writes into a sample of output_sample_size_ bytes made
  // here. `sample` receives the sample that holds the output, if any.
  HRESULT ProcessOutput(platform::codec::IMFTransform& transform,
                        platform::codec::ComPtr<platform::codec::IMFSample>* sample) const;

  std::uint32_t output_stream_id_ = 0;
  std::uint32_t output_sample_size_ = 0;
  bool provides_samples_ = false;
};

// The activation's friendly name in UTF-8, "<unnamed encoder>" when it has none.
std::string FriendlyName(const platform::codec::IMFActivate& activate);

// Initialises an encoder built on the activation's transform. When that
// throws a standard exception: logs the refusal, shuts the transform down,
// destroys the encoder and gives null, so the caller tries the next one.
template <typename Encoder>
std::unique_ptr<Encoder> InitializedOrNull(std::unique_ptr<Encoder> encoder, platform::codec::IMFActivate& activate,
                                           const std::string& name) {
  try {
    encoder->Initialize();
    return encoder;
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("{} rejected our configuration: {}", name, error.what());
    activate.ShutdownObject();
    return nullptr;
  }
}

}  // namespace lomund::encode
