// One sharer, eight viewers: a 6 Mbit/s H.264 stream (the project's 720p
// fixture, packetized to 1,200 bytes) sent in real time for 20 s through one
// offerer link per viewer, each viewer a process of its own, each unit cut
// into payloads once, stamped with each viewer's headers and sent in one call
// per unit, as each viewer's sender does. Reports the
// packets lost per viewer and the sharer's CPU time per viewer. Run inside a
// namespace like the tests' (see rtc_send_bench.cpp).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/test/background_process.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/media_fixtures.h"
#include "lomund/test/temp_dir.h"
#include "lomund/transport/peer_link.h"
#include "lomund/transport/rtp_ids.h"

namespace {

using namespace std::chrono_literals;
namespace test = lomund::test;
namespace transport = lomund::transport;

constexpr int kViewers = 8;
constexpr auto kRun = 20s;
constexpr int kFramesPerSecond = 30;

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Viewer {
  test::LinkEvents events;
  std::unique_ptr<transport::PeerLink> link;
  std::unique_ptr<test::BackgroundProcess> process;
  std::filesystem::path count_file;
  std::uint64_t sent = 0;
};

}  // namespace

int main() {
  test::TempDir folder;
  const auto units = test::SplitH264AccessUnits(test::ReadBytes(test::H264Fixture()));
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    auto viewer = std::make_unique<Viewer>();
    viewer->link = transport::CreateOfferer({}, test::DefaultTrackSetup());
    viewer->events.Attach(*viewer->link);
    viewer->events.WaitFor([](const test::LinkEvents& e) { return !e.local_description.empty(); });
    const auto name = std::to_string(i);
    test::WriteFile(folder / (name + ".offer"), viewer->events.local_description);
    viewer->count_file = folder / (name + ".count");
    viewer->process = std::make_unique<test::BackgroundProcess>(
        std::vector<std::string>{LOMUND_ANSWERER_PEER, (folder / (name + ".offer")).string(),
                                 (folder / (name + ".answer")).string(), viewer->count_file.string()},
        folder / (name + ".log"));
    viewers.push_back(std::move(viewer));
  }
  for (int i = 0; i < kViewers; ++i) {
    const auto answer = folder / (std::to_string(i) + ".answer");
    for (int wait = 0; wait < 400 && !std::filesystem::exists(answer); ++wait) std::this_thread::sleep_for(50ms);
    viewers[i]->link->SetRemoteDescription(test::ReadFile(answer));
  }
  for (auto& viewer : viewers) {
    if (!viewer->events.WaitForState(transport::PeerState::connected, 30s)) {
      std::fprintf(stderr, "a viewer did not connect (run inside a test namespace)\n");
      return 1;
    }
  }

  // One packetizer per viewer, as each viewer's sender has its own; each
  // unit is cut once, as a share's unit is, and stamped per viewer.
  std::vector<lomund::media::H264RtpPacketizer> packetizers(
      kViewers, lomund::media::H264RtpPacketizer({transport::kVideoPayloadType, transport::kVideoSsrc, 1200, 1}));
  std::uint64_t bytes = 0;
  const double cpu_before = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<lomund::media::Bytes> packets;
  std::vector<transport::PacketView> views;
  for (int frame = 0; std::chrono::steady_clock::now() - start < kRun; ++frame) {
    const auto& unit = units[static_cast<std::size_t>(frame) % units.size()];
    const lomund::media::RtpPayloadMemo payloads_of_unit;
    for (int i = 0; i < kViewers; ++i) {
      const auto& payloads = packetizers[i].Payloads(payloads_of_unit, unit);
      packets.resize(payloads.size());
      for (std::size_t n = 0; n < payloads.size(); ++n) {
        packets[n].clear();
        packetizers[i].AppendPacket(payloads, n, static_cast<std::uint32_t>(frame) * 3000, packets[n]);
      }
      views.assign(packets.begin(), packets.end());
      viewers[i]->sent += viewers[i]->link->SendVideoPackets(views);
      if (i == 0) {
        for (const auto& packet : packets) bytes += packet.size();
      }
    }
    std::this_thread::sleep_until(start + (frame + 1) * std::chrono::microseconds(1'000'000 / kFramesPerSecond));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  std::this_thread::sleep_for(1s);  // the last packets arrive and are counted

  std::printf("stream: %.2f Mbit/s for %.1f s to %d viewers\n", bytes * 8 / seconds / 1e6, seconds, kViewers);
  std::printf("sharer CPU: %.1f %% of one core in all, %.2f %% per viewer\n", 100 * cpu / seconds,
              100 * cpu / seconds / kViewers);
  for (int i = 0; i < kViewers; ++i) {
    const std::uint64_t received = std::stoull(test::ReadFile(viewers[i]->count_file));
    std::printf("viewer %d: sent %llu, received %llu, lost %lld\n", i,
                static_cast<unsigned long long>(viewers[i]->sent), static_cast<unsigned long long>(received),
                static_cast<long long>(viewers[i]->sent) - static_cast<long long>(received));
  }
  for (auto& viewer : viewers) viewer->link->Close();
  return 0;
}
