#pragma once
// What one peer connection carries over the network: ICE (libnice), then
// DTLS-SRTP on the one component, with RFC 7983 demultiplexing. Events run on
// the loop thread; owners hand in callbacks that hold only weak references.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "certificate.h"
#include "dtls_transport.h"
#include "ice_agent.h"
#include "loop_thread.h"
#include "srtp_session.h"

namespace lomund::rtc {

struct TransportServer {
  std::string host;  // a name or a numeric address; resolved off the loop
  std::uint16_t port = 0;
  bool turn = false;
  bool tcp = false;
  std::string username;
  std::string password;
};

struct TransportSettings {
  bool relay_only = false;
  std::vector<TransportServer> servers;
  std::chrono::milliseconds connect_timeout{30000};
};

struct RemoteTransport {
  std::string ufrag;
  std::string pwd;
  std::vector<std::string> candidates;  // "a=candidate:…" lines
  RemoteFingerprint fingerprint;
  bool dtls_client = false;  // we are the DTLS client
  // The SSRCs the peer announced: its RTP is taken under these only.
  std::vector<std::uint32_t> ssrcs;
};

enum class TransportState { Connecting, Connected, Disconnected, Failed };

struct TransportEvents {
  std::function<void(const IceCandidate&)> candidate;
  std::function<void()> gathered;
  std::function<void(TransportState)> state;
  // Unprotected packets in a loop-owned buffer, valid during the call.
  std::function<void(std::span<const std::uint8_t>)> rtp;
  std::function<void(std::span<const std::uint8_t>)> rtcp;
};

struct LocalTransport {
  std::string ufrag;
  std::string pwd;
  std::vector<IceCandidate> candidates;
};

class PeerTransport : public std::enable_shared_from_this<PeerTransport> {
 public:
  // Largest datagram taken in; anything longer is dropped.
  static constexpr std::size_t kLargestDatagram = 1500;

  static std::shared_ptr<PeerTransport> Create(TransportSettings settings, TransportEvents events);
  ~PeerTransport();
  PeerTransport(const PeerTransport&) = delete;
  PeerTransport& operator=(const PeerTransport&) = delete;

  const Certificate& certificate() const { return *certificate_; }

  // Resolves the servers, then gathers as the controlling agent (the
  // offerer) or not; starts the connect time-out. Once.
  void Start(bool controlling);
  // The peer's ICE and DTLS parameters; applied once the agent exists.
  void SetRemote(RemoteTransport remote);
  // Filled once `gathered` has fired.
  std::optional<LocalTransport> local() const;
  std::optional<std::pair<std::string, std::string>> SelectedPair();

  // Hands protected datagrams to ICE, inside WithOutbound.
  class Transmit {
   public:
    explicit Transmit(IceAgent* ice) : ice_(ice) {}
    bool operator()(std::span<const std::uint8_t> datagram) const;
    // Several, in order, in as few system calls as the path allows; how
    // many, from the first, went out.
    std::size_t Many(std::span<const std::span<const std::uint8_t>> datagrams) const;

   private:
    IceAgent* ice_;
  };

  // Under the outbound lock, while SRTP is up: `work` (SrtpSession&, const
  // Transmit&) -> bool protects in place and sends through the Transmit.
  // False when SRTP is not up or `work` says so. Allocates nothing.
  template <typename Work>
  bool WithOutbound(Work&& work) {
    std::lock_guard lock(outbound_mutex_);
    if (!srtp_) return false;
    // The libnice agent itself is read under the IceAgent's own lock inside its sends.
    return work(*srtp_, Transmit(loop_ ? loop_->ice.get() : nullptr));
  }
  // Protect a copy of `packet` and send it. False when it does not fit, SRTP
  // is not up or the send fails.
  bool SendRtp(std::span<const std::uint8_t> packet);
  bool SendRtcp(std::span<const std::uint8_t> packet);
  std::uint64_t RejectedPackets() const;

  // Sends close_notify and closes ICE, on the loop. No event after this returns.
  void Close();

 private:
  bool SendCopy(std::span<const std::uint8_t> packet, bool (SrtpSession::*protect)(std::uint8_t*, std::size_t&));
  PeerTransport(TransportSettings settings, TransportEvents events);

  void StartOnLoop(std::vector<std::optional<std::string>> addresses);
  void ApplyRemote();
  void OnIceState(IceState state);
  void OnDatagram(std::span<const std::uint8_t> datagram);
  void OnDtlsConnected(const SrtpMasterKey& local, const SrtpMasterKey& remote);
  void Report(TransportState state);
  void Teardown();

  TransportSettings settings_;
  TransportEvents events_;
  std::shared_ptr<const Certificate> certificate_;

  mutable std::mutex mutex_;  // started_, remote_, local_; closed_ changes under it
  bool started_ = false;
  bool controlling_ = false;
  std::atomic<bool> closed_{false};
  std::optional<RemoteTransport> remote_;
  std::optional<LocalTransport> local_;

  // Used and destroyed on the loop thread only.
  struct OnLoop {
    std::unique_ptr<IceAgent> ice;
    std::unique_ptr<DtlsTransport> dtls;
    bool remote_applied = false;
    std::optional<TransportState> reported;
    LoopTimer connect_timer;
    std::array<std::uint8_t, kLargestDatagram> receive_buffer{};
  };
  std::unique_ptr<OnLoop> loop_;

  mutable std::mutex outbound_mutex_;
  std::unique_ptr<SrtpSession> srtp_;  // set on the loop under outbound_mutex_
};

}  // namespace lomund::rtc
