// A viewer in a process of its own, for tests where the peer must vanish
// without a word: reads the offer from the file named first, writes its answer
// to the file named second (complete once renamed into place), then keeps the
// link until it is killed.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "lomund/transport/peer_link.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: answerer_peer OFFER_FILE ANSWER_FILE\n";
    return 2;
  }
  std::ifstream offer_file(argv[1], std::ios::binary);
  std::stringstream offer;
  offer << offer_file.rdbuf();
  const std::string answer_path = argv[2];
  auto link = lomund::transport::CreateAnswerer({});
  link->OnLocalDescription([&](const std::string& answer) {
    const std::string partial = answer_path + ".part";
    std::ofstream(partial, std::ios::binary) << answer;
    std::rename(partial.c_str(), answer_path.c_str());
  });
  link->SetRemoteDescription(offer.str());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
