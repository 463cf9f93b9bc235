// Serves fixture media through the real RTSP server:
//   rtsp_fixture_server [--port N] [--code CODE] [--video FILE] [--audio FILE | --no-audio]
//                       [--prime-ms MS] [--kbps KBPS] [--exhaust-descriptors]
// Without files it makes and uses the standard fixtures. Prints "port=N" once
// listening and serves until its standard input is closed. With
// --exhaust-descriptors no descriptor is left for accepting a connection
// during its first 3 s.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/test/fixture_publisher.h"
#include "lomund/test/rtsp_fixtures.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::uint16_t port = 0;
  std::string code = "FIXTURE";
  lomund::test::FixturePublisherOptions options;
  bool audio = true;
  bool exhaust_descriptors = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--port" && has_value) {
      port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (option == "--code" && has_value) {
      code = argv[++i];
    } else if (option == "--video" && has_value) {
      options.video = argv[++i];
    } else if (option == "--audio" && has_value) {
      options.audio = argv[++i];
    } else if (option == "--no-audio") {
      audio = false;
    } else if (option == "--exhaust-descriptors") {
      exhaust_descriptors = true;
    } else if (option == "--prime-ms" && has_value) {
      options.prime_ms = std::stoull(argv[++i]);
    } else if (option == "--kbps" && has_value) {
      options.video_kbps = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else {
      std::cerr << "rtsp_fixture_server: unknown option " << option << "\n";
      return 2;
    }
  }
  if (options.video.empty()) {
    options.video = lomund::test::RtspVideoFixture();
  }
  if (!audio) {
    options.audio.reset();
  } else if (!options.audio) {
    options.audio = lomund::test::RtspAudioFixture();
  }

  lomund::test::FixturePublisher publisher(options);
  lomund::daemon::StreamRegistry registry;
  registry.Publish(code, publisher.stream());
  lomund::daemon::RtspServer server([&registry](const std::string& path) {
    return registry.Find(lomund::daemon::StreamKeyFromUrl(path));
  });
  server.Start(port);
  std::cout << "port=" << server.port() << std::endl;
  if (exhaust_descriptors) {
    // For 3 s nothing here may need a descriptor: the sanitizers' checks of
    // virtual calls do, so the publisher waits and this thread only sleeps.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> taken;
    taken.reserve(64);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
      taken.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const int fd : taken) {
      ::close(fd);
    }
  }
  publisher.Start();

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  publisher.Stop();
  return 0;
}
