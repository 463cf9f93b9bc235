// Serves fixture media through the real RTSP server:
//   rtsp_fixture_server [--port N] [--code CODE] [--video FILE] [--audio FILE | --no-audio]
//                       [--prime-ms MS] [--kbps KBPS]
// Without files it makes and uses the standard fixtures. Prints "port=N" once
// listening and serves until its standard input is closed.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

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
  publisher.Start();
  lomund::daemon::RtspServer server([&registry](const std::string& path) {
    return registry.Find(lomund::daemon::StreamKeyFromUrl(path));
  });
  server.Start(port);
  std::cout << "port=" << server.port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  publisher.Stop();
  return 0;
}
