// The client side of the signal server: one WebSocket per connection,
// registration as sharer or viewer, and reconnection with back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lomund/transport/signal_messages.h"

namespace lomund::transport {

struct SignalConfig {
  std::string url;
  std::string token;
  std::string secret;       // sharer only
  std::string identity;     // viewer only; may be empty
  std::string displayName;  // viewer only; may be empty
  std::optional<StreamMedia> media;  // sharer only
};

// Why the signal server cannot be reached.
enum class SignalFailure {
  none,  // no attempt has failed since the last connection opened
  certificate_not_trusted,
  refused,
  no_such_host,
  no_answer,
  other,  // anything else: a bad URL, TLS set-up, the server refused the upgrade
};

// "certificate not trusted", "refused", "no such host", "no answer", "failed";
// empty for none.
std::string_view SignalFailureText(SignalFailure failure);

class SignalClient {
 public:
  // Stops the client, as Stop.
  virtual ~SignalClient() = default;
  virtual void OnRegistered(std::function<void()> callback) = 0;
  virtual void OnRefused(std::function<void(const std::string& reason)> callback) = 0;
  virtual void OnPeer(std::function<void(const std::string& peer, const PeerIdentity& identity)> callback) = 0;
  virtual void OnPeerGone(std::function<void(const std::string& peer)> callback) = 0;
  virtual void OnAnswer(std::function<void(const std::string& peer, const std::string& sdp)> callback) = 0;
  virtual bool SendOffer(const std::string& peer, const std::string& sdp) = 0;
  virtual bool Deny(const std::string& peer) = 0;
  virtual void OnMedia(std::function<void(const StreamMedia& media)> callback) = 0;
  virtual void OnOffer(std::function<void(const std::string& sdp)> callback) = 0;
  virtual bool SendAnswer(const std::string& sdp) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The current connection has been accepted.
  virtual bool IsRegistered() const = 0;
  // Connections that ended and were followed by another attempt.
  virtual std::uint64_t Reconnects() const = 0;
  // Why the latest connections failed before they opened; none from the
  // moment one opens. Each change to a failure is logged at warn once.
  virtual SignalFailure Failure() const = 0;
};

// Both return the client idle; Start is the owner's call. Throw lomund::Error
// without a token (and, for a host, without a secret).
std::unique_ptr<SignalClient> CreateHostSignalClient(const SignalConfig& config);
std::unique_ptr<SignalClient> CreateViewerSignalClient(const SignalConfig& config);

// The pause before the next attempt, in ms: 0 after a connection that
// registered, else the previous pause plus 500, at most 10000.
std::uint32_t NextReconnectDelay(std::uint32_t previous_ms, bool registered);

}  // namespace lomund::transport
