// The holding card and clip at 1280x720: drawing and converting one frame,
// building the whole clip (drawing plus libx264 and aac), and what each
// watch's holding source copies.

#include <benchmark/benchmark.h>

#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/session/holding_card.h"
#include "lomund/session/holding_clip.h"
#include "lomund/session/holding_source.h"

namespace lomund::session {
namespace {

void BM_HoldingCardRender(benchmark::State& state) {
  HoldingCard card(1280, 720, "Waiting to be let in");
  double phase = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(card.Render(phase).data());
    phase += 1.0 / 120;
  }
}
BENCHMARK(BM_HoldingCardRender)->Unit(benchmark::kMillisecond);

void BM_HoldingClipBuild(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    HoldingClip clip{HoldingClipConfig{}};
    if (!clip.WaitReady(60'000)) state.SkipWithError("the clip was not ready");
    bytes = 0;
    for (const auto& frame : clip.Frames()) bytes += frame.data.size();
  }
  state.counters["clip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HoldingClipBuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A watch's holding source takes its own copy of the clip.
void BM_HoldingSourceCopy(benchmark::State& state) {
  static HoldingClip clip{HoldingClipConfig{}};  // built once for every run of this benchmark
  if (!clip.WaitReady(60'000)) state.SkipWithError("the clip was not ready");
  daemon::FrameBus frames;
  daemon::AudioBus audio;
  for (auto _ : state) {
    HoldingSource source(&frames, &audio, clip);
    benchmark::DoNotOptimize(&source);
  }
}
BENCHMARK(BM_HoldingSourceCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lomund::session
