// One remote viewer of a share in a process of its own, for the share viewers
// benchmark: joins the share through the signal server under the given VRChat
// user id, answers the sharer's offer, and writes to the tally file every
// 200 ms what has arrived, as one line of key=value pairs:
//   video_packets video_lost whole_frames last_timestamp audio_packets audio_lost
// Runs until it is killed.
//
//   share_viewer_peer SIGNAL_URL TOKEN USER_ID TALLY_FILE

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "lomund/transport/peer_link.h"
#include "lomund/transport/signal_client.h"
#include "rtp_tally.h"

namespace {

void WriteWhole(const std::string& path, const std::string& text) {
  const std::string partial = path + ".part";
  std::ofstream(partial, std::ios::binary) << text;
  std::rename(partial.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: share_viewer_peer SIGNAL_URL TOKEN USER_ID TALLY_FILE\n";
    return 2;
  }
  const std::string user_id = argv[3];
  const std::string tally_path = argv[4];
  std::mutex mutex;
  lomund::bench::RtpTally video;
  lomund::bench::RtpTally audio;

  auto link = lomund::transport::CreateAnswerer({});
  auto signal = lomund::transport::CreateViewerSignalClient({argv[1], argv[2], "", user_id, user_id, std::nullopt});
  link->OnLocalDescription([&](const std::string& sdp) {
    if (!signal->SendAnswer(sdp)) std::cerr << "could not send the answer\n";
  });
  link->OnVideoPacket([&](lomund::transport::PacketView packet) {
    std::lock_guard lock(mutex);
    video.Add(packet);
  });
  link->OnAudioPacket([&](lomund::transport::PacketView packet) {
    std::lock_guard lock(mutex);
    audio.Add(packet);
  });
  signal->OnOffer([&](const std::string& sdp) { link->SetRemoteDescription(sdp); });
  signal->OnRefused([](const std::string& reason) { std::cerr << "refused: " << reason << "\n"; });
  signal->Start();

  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lomund::bench::RtpTallySummary v;
    lomund::bench::RtpTallySummary a;
    {
      std::lock_guard lock(mutex);
      v = video.Summary();
      a = audio.Summary();
    }
    WriteWhole(tally_path, fmt::format("video_packets={} video_lost={} whole_frames={} last_timestamp={} "
                                       "audio_packets={} audio_lost={}\n",
                                       v.packets, v.lost_packets, v.whole_frames, v.last_timestamp, a.packets,
                                       a.lost_packets));
  }
}
