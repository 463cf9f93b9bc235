// Reads one message from the signal server and calls the callback it names.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "lomund/transport/signal_messages.h"

namespace lomund::transport {

class SignalDispatcher {
 public:
  // Each setter replaces the stored callback; an empty one is never called.
  void OnRegistered(std::function<void()> callback);
  void OnRefused(std::function<void(const std::string& reason)> callback);
  void OnPeer(std::function<void(const std::string& peer, const PeerIdentity& identity)> callback);
  void OnPeerGone(std::function<void(const std::string& peer)> callback);
  void OnAnswer(std::function<void(const std::string& peer, const std::string& sdp)> callback);
  void OnOffer(std::function<void(const std::string& sdp)> callback);
  void OnMedia(std::function<void(const StreamMedia& media)> callback);

  // Handles one text frame. "hosting" and "joined" set `registered` (the
  // connection's own flag) and the client's registered state.
  void Dispatch(const std::string& text, bool& registered);

  // Set by "error": the server refused this client for good.
  bool refused() const { return refused_.load(); }
  bool registered() const { return registered_.load(); }
  void ClearRegistered() { registered_.store(false); }

 private:
  template <typename Callback>
  Callback Copy(const Callback& callback) {
    std::lock_guard lock(lock_);
    return callback;
  }
  void Registered(const nlohmann::json& message, bool joined, bool& registered);

  std::mutex lock_;
  std::function<void()> on_registered_;
  std::function<void(const std::string&)> on_refused_;
  std::function<void(const std::string&, const PeerIdentity&)> on_peer_;
  std::function<void(const std::string&)> on_peer_gone_;
  std::function<void(const std::string&, const std::string&)> on_answer_;
  std::function<void(const std::string&)> on_offer_;
  std::function<void(const StreamMedia&)> on_media_;
  std::atomic<bool> refused_{false};
  std::atomic<bool> registered_{false};
};

}  // namespace lomund::transport
