// Serves fixture media with sound to WebRTC viewers as a share does, for
// bench/viewer_vs_gst.py:
//   rtc_viewer_share --video FILE --audio FILE [--kbps KBPS]
// Publishes the files at real-time pace into a stream's buses and prints
// "ready". Each line N on standard input then makes it serve N viewers: each
// an answering link in a process of its own (answerer_peer), reached through
// an offering link and fed by a PeerSender of its own, all senders taking
// their turns on one delivery thread as a share's do; it prints "viewers=N"
// once all of them are connected and sending (or "failed" when one does not
// connect). Ends when standard input closes. Run inside a namespace like the
// tests' (see rtc_send_bench.cpp).

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lomund/session/peer_sender.h"
#include "lomund/session/share_delivery.h"
#include "lomund/test/background_process.h"
#include "lomund/test/fixture_publisher.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/temp_dir.h"
#include "lomund/transport/peer_link.h"

namespace {

using namespace std::chrono_literals;
namespace test = lomund::test;

struct Viewer {
  test::LinkEvents events;
  std::unique_ptr<lomund::transport::PeerLink> link;
  std::unique_ptr<test::BackgroundProcess> process;
  std::unique_ptr<lomund::session::PeerSender> sender;

  ~Viewer() {
    if (sender) sender->Stop();
    if (link) link->Close();
  }
};

// Adds viewers until there are `count`; false when one did not connect.
bool Grow(std::vector<std::unique_ptr<Viewer>>& viewers, std::size_t count, lomund::daemon::MediaStream& stream,
          const std::shared_ptr<lomund::session::ShareDelivery>& delivery, const std::filesystem::path& folder) {
  const std::size_t first = viewers.size();
  for (std::size_t i = first; i < count; ++i) {
    auto viewer = std::make_unique<Viewer>();
    viewer->link = lomund::transport::CreateOfferer({}, test::DefaultTrackSetup());
    viewer->events.Attach(*viewer->link);
    if (!viewer->events.WaitFor([](const test::LinkEvents& e) { return !e.local_description.empty(); })) return false;
    const std::string name = std::to_string(i);
    std::filesystem::remove(folder / (name + ".answer"));
    test::WriteFile(folder / (name + ".offer"), viewer->events.local_description);
    viewer->process = std::make_unique<test::BackgroundProcess>(
        std::vector<std::string>{LOMUND_ANSWERER_PEER, (folder / (name + ".offer")).string(),
                                 (folder / (name + ".answer")).string()},
        folder / (name + ".log"));
    viewers.push_back(std::move(viewer));
  }
  for (std::size_t i = first; i < count; ++i) {
    const auto answer = folder / (std::to_string(i) + ".answer");
    for (int wait = 0; wait < 400 && !std::filesystem::exists(answer); ++wait) std::this_thread::sleep_for(50ms);
    try {
      viewers[i]->link->SetRemoteDescription(test::ReadFile(answer));
    } catch (const std::exception&) {
      return false;
    }
  }
  for (std::size_t i = first; i < count; ++i) {
    Viewer& viewer = *viewers[i];
    if (!viewer.events.WaitForState(lomund::transport::PeerState::connected, 30s)) return false;
    viewer.sender = std::make_unique<lomund::session::PeerSender>(viewer.link.get(), &stream.frames, &stream.audio,
                                                                  48000, delivery);
    viewer.sender->Start();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  test::FixturePublisherOptions options;
  options.prime_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--video") {
      options.video = argv[i + 1];
    } else if (option == "--audio") {
      options.audio = argv[i + 1];
    } else if (option == "--kbps") {
      options.video_kbps = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    } else {
      std::cerr << "rtc_viewer_share: unknown option " << option << "\n";
      return 2;
    }
  }
  if (options.video.empty() || !options.audio) {
    std::cerr << "usage: rtc_viewer_share --video FILE --audio FILE [--kbps KBPS]\n";
    return 2;
  }
  test::TempDir folder;
  test::FixturePublisher publisher(options);
  publisher.Start();
  std::cout << "ready" << std::endl;
  const auto delivery = std::make_shared<lomund::session::ShareDelivery>();
  std::vector<std::unique_ptr<Viewer>> viewers;
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::size_t count = std::stoul(line);
    if (count < viewers.size()) viewers.resize(count);
    const bool grown = Grow(viewers, count, *publisher.stream(), delivery, folder.path());
    std::cout << (grown ? "viewers=" + std::to_string(count) : std::string("failed")) << std::endl;
  }
  viewers.clear();
  publisher.Stop();
  return 0;
}
