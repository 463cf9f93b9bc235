/*
 * Maps libavcodec and libavutil results to HRESULTs. Non-negative results are S_OK, libavutil's
 * tagged errors found in a table get codes of this facility, smaller negative values go through
 * HResultFromErrno, and anything else gets one catch-all code. The texts for this facility's codes
 * are registered with the core once, either by RegisterCodecTexts or by the first failing
 * HResultFromAv call before it returns a code.
 */
#include "av_status.h"

#include <mutex>

extern "C" {
#include <libavutil/error.h>
}

#include "lomund/platform/codec/media_types.h"

namespace lomund::platform::codec {
namespace {

// Failure codes for libavutil's tagged errors: customer bit and facility 0x0AV.
constexpr std::uint32_t kAvFacilityBits = 0xA0000000u | (0x0AFu << 16);
// The index goes into the low 16 bits under the facility bits: 0 is the catch-all, and the tagged
// errors use 1 to 10.
constexpr HRESULT AvCode(std::uint16_t index) { return MakeHResult(kAvFacilityBits | index); }

struct TaggedError {
  int av_error;
  HResultText text;
};

// Searched linearly by HResultFromAv, so every tagged error must appear here exactly once.
const TaggedError kTaggedErrors[] = {
    {AVERROR_BUG, {AvCode(1), "Internal bug, should not have happened"}},
    {AVERROR_BUG2, {AvCode(2), "Internal bug, should not have happened"}},
    {AVERROR_ENCODER_NOT_FOUND, {AvCode(3), "Encoder not found"}},
    {AVERROR_EOF, {AvCode(4), "End of file"}},
    {AVERROR_EXIT, {AvCode(5), "Immediate exit requested"}},
    {AVERROR_EXTERNAL, {AvCode(6), "Generic error in an external library"}},
    {AVERROR_INVALIDDATA, {AvCode(7), "Invalid data found when processing input"}},
    {AVERROR_OPTION_NOT_FOUND, {AvCode(8), "Option not found"}},
    {AVERROR_PATCHWELCOME, {AvCode(9), "Not yet implemented in FFmpeg, patches welcome"}},
    {AVERROR_UNKNOWN, {AvCode(10), "Unknown error occurred"}},
};
constexpr HRESULT kOtherAvError = AvCode(0);

constexpr HResultText kFacilityTexts[] = {
    {kOtherAvError, "Unrecognised libavcodec error"},
    {MF_E_INVALIDMEDIATYPE,
     "The data specified for the media type is invalid, inconsistent, or not supported by this object."},
    {MF_E_NOTACCEPTING, "The callee is currently not accepting further input."},
    {MF_E_INVALIDTYPE, "The data specified for the media type is supported, but would require a format change."},
    {MF_E_NO_SAMPLE_TIMESTAMP, "No sample timestamp was set."},
    {MF_E_NO_SAMPLE_DURATION, "No sample duration was set."},
    {MF_E_ATTRIBUTENOTFOUND, "The requested attribute was not found."},
    {MF_E_TRANSFORM_TYPE_NOT_SET, "A valid type has not been set for this stream or a stream that it depends on."},
};

}  // namespace

void RegisterCodecTexts() {
  static std::once_flag once;
  // call_once lets concurrent first callers race without registering twice.
  std::call_once(once, [] {
    RegisterHResultTexts(kFacilityTexts);
    // The texts sit inside TaggedError entries, not side by side, so each one is passed as a span
    // of one.
    for (const TaggedError& error : kTaggedErrors) RegisterHResultTexts({&error.text, 1});
  });
}

HRESULT HResultFromAv(int av_error) {
  if (av_error >= 0) return S_OK;
  RegisterCodecTexts();
  for (const TaggedError& error : kTaggedErrors) {
    if (error.av_error == av_error) return error.text.code;
  }
  // An errno-style error is a negated errno, so negating it gives the errno back; magnitudes of
  // 0x10000 and above are not treated as errno values.
  if (-av_error < 0x10000) return HResultFromErrno(-av_error);
  return kOtherAvError;
}

}  // namespace lomund::platform::codec
