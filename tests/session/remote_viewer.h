#pragma once
// A remote viewer of a share: its own signal client joining the share and an
// answering link that applies the offer and sends the answer back.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lomund/transport/peer_link.h"
#include "lomund/transport/signal_client.h"

namespace lomund::session::test {

class RemoteViewer {
 public:
  RemoteViewer(const std::string& url, const std::string& token)
      : link_(transport::CreateAnswerer({})),
        signal_(transport::CreateViewerSignalClient({url, token, "", "usr_v", "Viewer", std::nullopt})) {
    link_->OnLocalDescription([this](const std::string& sdp) { signal_->SendAnswer(sdp); });
    link_->OnVideoPacket([this](transport::PacketView) { video_packets.fetch_add(1); });
    signal_->OnOffer([this](const std::string& sdp) { link_->SetRemoteDescription(sdp); });
    signal_->Start();
  }
  ~RemoteViewer() { Leave(); }
  void Leave() {
    signal_->Stop();
    link_->Close();
  }
  std::atomic<std::uint64_t> video_packets{0};

 private:
  std::unique_ptr<transport::PeerLink> link_;
  std::unique_ptr<transport::SignalClient> signal_;
};

}  // namespace lomund::session::test
