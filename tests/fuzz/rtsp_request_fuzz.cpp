// The RTSP request parser and the reader that cuts a player's bytes into
// requests. The reader is fed the same bytes whole and cut at fuzzed places:
// both give the same requests and skip the same interleaved frames. Every
// request is answered and made fit for a log.
//
// Input: the player's bytes, then (taken from the end) the cut points.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "lomund/log.h"
#include "lomund/log_text.h"
#include "rtsp_request.h"

namespace {

using namespace lomund::daemon;

bool SameRequest(const RtspRequest& a, const RtspRequest& b) {
  return a.method == b.method && a.uri == b.uri && a.cseq == b.cseq && a.transport == b.transport &&
         a.valid == b.valid && a.track == b.track && a.content_length == b.content_length;
}

void CheckRequest(const RtspRequest& request) {
  if (request.valid) LOMUND_FUZZ_CHECK(request.track == TrackIdFromUri(request.uri));
  if (const auto channels = ParseInterleaved(request.transport)) {
    LOMUND_FUZZ_CHECK(request.transport.find("interleaved=") != std::string::npos);
  }
  for (const std::string& text : {request.method, request.uri, request.transport}) {
    const std::string printable = lomund::OutsideTextForLog(text);
    LOMUND_FUZZ_CHECK(std::none_of(printable.begin(), printable.end(),
                                   [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }));
  }
  const std::string response = BuildRtspResponse("404 Not Found", request.cseq, {}, request.uri);
  LOMUND_FUZZ_CHECK(response.starts_with("RTSP/1.0 404 Not Found\r\nCSeq: "));
  LOMUND_FUZZ_CHECK(response.ends_with("\r\n\r\n" + request.uri));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lomund::SetLogLevel(lomund::LogLevel::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::size_t> cuts(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (auto& cut : cuts) cut = input.ConsumeIntegral<std::uint16_t>();
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  const RtspRequest alone = ParseRtspRequest(bytes);
  CheckRequest(alone);

  RtspRequestReader whole_reader(1);
  std::vector<RtspRequest> whole;
  whole_reader.Append(bytes, whole);
  for (const auto& request : whole) {
    CheckRequest(request);
  }

  for (auto& cut : cuts) cut %= bytes.size() + 1;
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(bytes.size());
  RtspRequestReader cut_reader(2);
  std::vector<RtspRequest> pieces;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    cut_reader.Append(std::string_view(bytes).substr(from, cut - from), pieces);
    LOMUND_FUZZ_CHECK(cut_reader.buffered() <= std::max(kMaxBufferedRequestBytes, bytes.size()));
    from = cut;
  }

  // A body longer than the reader may buffer is dropped with what follows it
  // at the time, which depends on how the bytes arrived.
  const bool oversized_body = std::any_of(whole.begin(), whole.end(), [](const RtspRequest& request) {
    return request.content_length > kMaxBufferedRequestBytes;
  });
  if (!oversized_body) {
    LOMUND_FUZZ_CHECK(pieces.size() == whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) LOMUND_FUZZ_CHECK(SameRequest(pieces[i], whole[i]));
    LOMUND_FUZZ_CHECK(cut_reader.interleaved_frames() == whole_reader.interleaved_frames());
    LOMUND_FUZZ_CHECK(cut_reader.buffered() == whole_reader.buffered());
  }
  return 0;
}
