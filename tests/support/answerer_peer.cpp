// A viewer in a process of its own, for tests where the peer must vanish
// without a word and for benchmarks with many viewers: reads the offer from
// the file named first, writes its answer to the file named second (complete
// once renamed into place), then keeps the link until it is killed. With a
// third file name it writes there, every 200 ms, how many video packets have
// arrived.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "lomund/transport/peer_link.h"

namespace {

void WriteWhole(const std::string& path, const std::string& text) {
  const std::string partial = path + ".part";
  std::ofstream(partial, std::ios::binary) << text;
  std::rename(partial.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: answerer_peer OFFER_FILE ANSWER_FILE [COUNT_FILE]\n";
    return 2;
  }
  std::ifstream offer_file(argv[1], std::ios::binary);
  std::stringstream offer;
  offer << offer_file.rdbuf();
  const std::string answer_path = argv[2];
  std::atomic<std::uint64_t> received{0};
  auto link = lomund::transport::CreateAnswerer({});
  link->OnLocalDescription([&](const std::string& answer) { WriteWhole(answer_path, answer); });
  link->OnVideoPacket([&](lomund::transport::PacketView) { received.fetch_add(1, std::memory_order_relaxed); });
  link->SetRemoteDescription(offer.str());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (argc == 4) WriteWhole(argv[3], std::to_string(received.load()));
  }
}
