/*
 * Lets a test stand in for an encoder's transform: the public behaviour fields are set before the
 * encoder runs, and the record fields fill in as the encoder calls the interface methods.
 * ProcessInput keeps each submitted sample's time and first buffer, while ProcessOutput takes one
 * scripted answer per call from the front of `outputs`. Output types are stored as copies, and the
 * sequence header and user data blobs are added only to what GetOutputCurrentType hands back.
 * FakeCatalog builds activations over shared FakeTransform objects, so a test keeps a handle on
 * each one and can inspect it after the encoder is done. QueryCodecApi uses shared_from_this, so a
 * transform must be owned by a shared_ptr before the encoder asks it for ICodecAPI.
 */
#pragma once
// A scripted encoder transform: records what the encoder asks of it and
// answers ProcessOutput from a queue, so the encoders' own rules can be
// checked without a codec.

#include <deque>
#include <optional>
#include <vector>

#include "lomund/platform/codec/transform.h"

namespace lomund::encode::test {

using namespace lomund::platform::codec;

// One answer to ProcessOutput. A failing `hr` is returned as it is, and no sample is made for it.
// An unset time or duration leaves the sample without one, and `clean_point` marks it with
// MFSampleExtension_CleanPoint.
struct ScriptedOutput {
  HRESULT hr = S_OK;
  std::vector<std::uint8_t> data;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> duration;
  bool clean_point = false;
};

// `time` stays empty when the sample has no time, rather than holding 0. `bytes` is the content of
// buffer 0 only, and stays empty if that buffer cannot be locked.
struct SubmittedSample {
  std::optional<std::int64_t> time;
  std::vector<std::uint8_t> bytes;
};

class FakeTransform : public IMFTransform, public ICodecAPI {
 public:
  // Behaviour.
  bool has_codec_api = true;
  // Written into the attribute store on every GetAttributes call, so a change between calls is
  // seen at the next call.
  bool d3d_aware = true;
  // When true, the stream info carries MFT_OUTPUT_STREAM_PROVIDES_SAMPLES and ProcessOutput makes
  // its own sample and buffer. When false, ProcessOutput writes into buffer 0 of the sample the
  // caller passed in.
  bool provides_samples = true;
  HRESULT begin_streaming_result = S_OK;
  HRESULT d3d_manager_result = S_OK;
  std::vector<std::uint8_t> sequence_header;  // MF_MT_MPEG_SEQUENCE_HEADER of the output type
  std::vector<std::uint8_t> user_data;        // MF_MT_USER_DATA of the output type
  std::deque<ScriptedOutput> outputs;         // answered in turn, then "need more input"

  // What the encoder did.
  ComPtr<IMFMediaType> input_type;
  ComPtr<IMFMediaType> output_type;
  // Counts every SetOutputType call, so a test can tell a single set from repeated ones;
  // `output_type` keeps only the last.
  int output_type_sets = 0;
  // Every message in the order received, including ones answered with a failure.
  std::vector<MFT_MESSAGE_TYPE> messages;
  std::vector<SubmittedSample> inputs;
  // Kept in call order with repeats. A VT_BOOL value is stored as 1 or 0, and any other value as
  // its ulVal.
  std::vector<std::pair<CodecApiProperty, std::uint32_t>> codec_values;

  // One attribute store for the object's lifetime: each GetAttributes call hands back this same
  // store.
  FakeTransform() : attributes_(MakeCom<IMFAttributes>()) {}

  HRESULT GetAttributes(ComPtr<IMFAttributes>* attributes) override {
    attributes_->SetUINT32(MF_SA_D3D11_AWARE, d3d_aware ? 1 : 0);
    *attributes = attributes_;
    return S_OK;
  }
  HRESULT GetStreamCount(std::uint32_t* input_streams, std::uint32_t* output_streams) override {
    *input_streams = *output_streams = 1;
    return S_OK;
  }
  HRESULT GetStreamIDs(std::uint32_t, std::uint32_t*, std::uint32_t, std::uint32_t*) override { return E_NOTIMPL; }
  // Reports a single 4096 figure and 0 after the flags; only the provides-samples flag varies.
  HRESULT GetOutputStreamInfo(std::uint32_t, MFT_OUTPUT_STREAM_INFO* info) override {
    *info = {provides_samples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0u, 4096, 0};
    return S_OK;
  }
  HRESULT SetInputType(std::uint32_t, IMFMediaType* type, std::uint32_t) override {
    // Stored as a copy, so later changes the encoder makes to its own type object do not alter
    // what the test reads.
    input_type = Copy(*type);
    return S_OK;
  }
  HRESULT SetOutputType(std::uint32_t, IMFMediaType* type, std::uint32_t) override {
    output_type = Copy(*type);
    ++output_type_sets;
    return S_OK;
  }
  HRESULT GetOutputCurrentType(std::uint32_t, ComPtr<IMFMediaType>* type) override {
    // Before any SetOutputType this returns MF_E_TRANSFORM_TYPE_NOT_SET, and
    // GetOutputAvailableType does too, since it forwards here.
    if (!output_type) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *type = Copy(*output_type);
    // The blobs go only on the returned copy. `output_type` therefore keeps exactly what the
    // encoder set, while the encoder reads back the header and user data.
    if (!sequence_header.empty()) {
      (*type)->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, sequence_header.data(),
                       static_cast<std::uint32_t>(sequence_header.size()));
    }
    if (!user_data.empty()) {
      (*type)->SetBlob(MF_MT_USER_DATA, user_data.data(), static_cast<std::uint32_t>(user_data.size()));
    }
    return S_OK;
  }
  HRESULT GetOutputAvailableType(std::uint32_t stream_id, std::uint32_t, ComPtr<IMFMediaType>* type) override {
    return GetOutputCurrentType(stream_id, type);
  }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, std::uintptr_t) override {
    messages.push_back(message);
    // Only these two messages can be scripted to fail; every other message succeeds.
    if (message == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING) return begin_streaming_result;
    if (message == MFT_MESSAGE_SET_D3D_MANAGER) return d3d_manager_result;
    return S_OK;
  }
  HRESULT ProcessInput(std::uint32_t, IMFSample* sample, std::uint32_t) override {
    SubmittedSample submitted;
    std::int64_t time = 0;
    if (Succeeded(sample->GetSampleTime(&time))) submitted.time = time;
    ComPtr<IMFMediaBuffer> buffer;
    sample->GetBufferByIndex(0, buffer.put());
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (Succeeded(buffer->Lock(&data, nullptr, &length))) {
      submitted.bytes.assign(data, data + length);
      buffer->Unlock();
    }
    inputs.push_back(std::move(submitted));
    return S_OK;
  }
  HRESULT ProcessOutput(std::uint32_t, std::uint32_t, MFT_OUTPUT_DATA_BUFFER* buffers, std::uint32_t*) override {
    // An empty queue answers "need more input", which is what ends an encoder's loop of
    // ProcessOutput calls.
    if (outputs.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    ScriptedOutput next = std::move(outputs.front());
    outputs.pop_front();
    // A failing entry is still removed, so the following call moves on to the next scripted
    // answer.
    if (Failed(next.hr)) return next.hr;
    ComPtr<IMFSample> sample = buffers[0].sample;
    ComPtr<IMFMediaBuffer> buffer;
    if (provides_samples) {
      MFCreateSample(sample.put());
      MFCreateMemoryBuffer(static_cast<std::uint32_t>(next.data.size()), buffer.put());
      sample->AddBuffer(buffer.get());
    } else {
      sample->GetBufferByIndex(0, buffer.put());
    }
    std::uint8_t* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    std::copy(next.data.begin(), next.data.end(), data);
    buffer->Unlock();
    // Sets the current length to the scripted size, so the reader sees exactly `data`; an empty
    // vector gives a zero-length buffer.
    buffer->SetCurrentLength(static_cast<std::uint32_t>(next.data.size()));
    if (next.time) sample->SetSampleTime(*next.time);
    if (next.duration) sample->SetSampleDuration(*next.duration);
    if (next.clean_point) sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    // Hands the sample back through the caller's slot, which is how a sample made here reaches the
    // caller.
    buffers[0].sample = sample;
    return S_OK;
  }
  ComPtr<ICodecAPI> QueryCodecApi() override {
    if (!has_codec_api) return nullptr;
    // The aliasing constructor shares ownership of the whole FakeTransform while pointing at its
    // ICodecAPI base, so the interface keeps the transform alive.
    return ComPtr<ICodecAPI>(std::shared_ptr<ICodecAPI>(shared_from_this(), static_cast<ICodecAPI*>(this)));
  }
  HRESULT SetValue(CodecApiProperty property, const VARIANT* value) override {
    codec_values.emplace_back(property,
                              value->vt == VT_BOOL ? (value->boolVal != VARIANT_FALSE ? 1u : 0u) : value->ulVal);
    return S_OK;
  }

  int CountValues(CodecApiProperty property) const {
    int count = 0;
    // Counts every call that set `property`, repeats included, so a test can check that a value
    // was set exactly once.
    for (const auto& [set, value] : codec_values) count += set == property ? 1 : 0;
    return count;
  }

 private:
  // MFCreateMediaType followed by CopyAllItems gives a separate type object with the same items.
  static ComPtr<IMFMediaType> Copy(const IMFMediaType& type) {
    ComPtr<IMFMediaType> copy;
    MFCreateMediaType(copy.put());
    type.CopyAllItems(copy.get());
    return copy;
  }

  ComPtr<IMFAttributes> attributes_;
};

// An activation that hands out `transform`, or fails with `failure`.
inline ComPtr<IMFActivate> ActivationOf(std::wstring name, std::shared_ptr<FakeTransform> transform,
                                        HRESULT failure = S_OK) {
  // The lambda holds the shared_ptr, so every activation of this object hands out the same
  // transform the test is holding.
  return MakeCom<IMFActivate>(std::move(name), [transform, failure](ComPtr<IMFTransform>* made) {
    if (Failed(failure)) return failure;
    *made = ComPtr<IMFTransform>(transform);
    return S_OK;
  });
}

// While alive, enumeration of `category` lists `transforms` as "fake 0",
// "fake 1" and so on (none for hardware); activation i fails with failures[i]
// when one is given.
class FakeCatalog {
 public:
  FakeCatalog(MftCategory category, std::vector<std::shared_ptr<FakeTransform>> transforms,
              std::vector<HRESULT> failures = {})
      : scope_(category, [transforms, failures](std::uint32_t flags) {
          ActivateList list;
          // Hardware enumeration returns an empty list, so a search for hardware encoders finds
          // nothing and only the software listing has entries.
          if ((flags & MFT_ENUM_FLAG_HARDWARE) != 0) return list;
          for (std::size_t i = 0; i < transforms.size(); ++i) {
            list.push_back(
                ActivationOf(L"fake " + std::to_wstring(i), transforms[i], i < failures.size() ? failures[i] : S_OK));
          }
          return list;
        }) {}

 private:
  // The catalog replacement lasts exactly as long as this member; destroying the FakeCatalog ends
  // it.
  ScopedTransformCatalog scope_;
};

}  // namespace lomund::encode::test
