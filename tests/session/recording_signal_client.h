/*
 * Stands in for the sharer's signal client. The session stores its peer, peer-gone and answer
 * handlers through the On methods, and the test fires them synchronously on its own thread through
 * AnnouncePeer, ReportGone and HandAnswer. Offers and denials the session sends are appended under
 * a mutex and read back as copies. The remaining calls do nothing or return fixed values.
 */
#pragma once
// A sharer's signal client that records what the session sends and lets the
// test play the signal server's part: announce peers, report them gone and
// hand over answers.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lomund/transport/signal_client.h"

namespace lomund::session::test {

class RecordingSignalClient final : public transport::SignalClient {
 public:
  void OnRegistered(std::function<void()>) override {}
  void OnRefused(std::function<void(const std::string&)>) override {}
  void OnPeer(std::function<void(const std::string&, const transport::PeerIdentity&)> callback) override {
    peer_ = std::move(callback);
  }
  void OnPeerGone(std::function<void(const std::string&)> callback) override { peer_gone_ = std::move(callback); }
  void OnAnswer(std::function<void(const std::string&, const std::string&)> callback) override {
    answer_ = std::move(callback);
  }
  bool SendOffer(const std::string& peer, const std::string& sdp) override {
    std::lock_guard lock(mutex_);
    offers_.emplace_back(peer, sdp);
    return true;
  }
  bool Deny(const std::string& peer) override {
    std::lock_guard lock(mutex_);
    denied_.push_back(peer);
    return true;
  }
  void OnMedia(std::function<void(const transport::StreamMedia&)>) override {}
  void OnOffer(std::function<void(const std::string&)>) override {}
  bool SendAnswer(const std::string&) override { return false; }
  void Start() override {}
  void Stop() override {}
  bool IsRegistered() const override { return true; }
  std::uint64_t Reconnects() const override { return 0; }
  transport::SignalFailure Failure() const override { return transport::SignalFailure::none; }

  // The signal server's side.
  void AnnouncePeer(const std::string& peer, const transport::PeerIdentity& identity) { peer_(peer, identity); }
  void ReportGone(const std::string& peer) { peer_gone_(peer); }
  void HandAnswer(const std::string& peer, const std::string& sdp) { answer_(peer, sdp); }
  // True only once all three handlers are set, which tests use to see whether Start has run.
  bool Installed() const { return peer_ && peer_gone_ && answer_; }

  std::vector<std::pair<std::string, std::string>> Offers() const {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  std::vector<std::string> Denied() const {
    std::lock_guard lock(mutex_);
    return denied_;
  }

 private:
  std::function<void(const std::string&, const transport::PeerIdentity&)> peer_;
  std::function<void(const std::string&)> peer_gone_;
  std::function<void(const std::string&, const std::string&)> answer_;
  // Guards only offers_ and denied_; the handler fields are set and called without it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> offers_;
  std::vector<std::string> denied_;
};

}  // namespace lomund::session::test
