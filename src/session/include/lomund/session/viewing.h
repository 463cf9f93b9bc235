#pragma once
// Joins other people's shares: each share code pasted into a player becomes
// a watch, a local stream fed over an answering peer link, showing the
// holding card until the sharer's picture arrives.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lomund/clock.h"
#include "lomund/daemon/media_stream.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/session/holding_cards.h"
#include "lomund/session/holding_source.h"
#include "lomund/session/idle_timer.h"
#include "lomund/session/link_keyframe_gate.h"
#include "lomund/session/peer_receiver.h"
#include "lomund/transport/ice_server_entry.h"
#include "lomund/transport/peer_link.h"
#include "lomund/transport/signal_client.h"
#include "lomund/transport/signal_messages.h"

namespace lomund::session {

struct ViewingConfig {
  std::string signalUrl;  // empty: no signalling
  bool sendIdentity = true;
  std::vector<transport::IceServerEntry> iceServers;
  std::uint32_t icePolicy = 0;
  bool holdingCard = true;
  std::uint64_t primingMs = 500;
  std::uint32_t fps = 30;
  std::uint32_t videoKbps = 25000;
  std::uint32_t audioKbps = 192;
  std::uint64_t idleGraceSeconds = 6;
  // How long a watch stays that no player opened once its viewer was let in.
  std::uint64_t unopenedGraceSeconds = IdleTimer::kNeverSeenGraceSeconds;
};

// One share code being watched. Destroyed in reverse order of its fields:
// the holding source first, the token last.
struct Watch {
  // Quiet before any member goes, also for a watch Ensure abandons half
  // built: no request, signal or link callback runs after these.
  ~Watch() {
    if (keyframes) keyframes->Shut();
    if (signal) signal->Stop();
    if (link) link->Close();
  }

  std::string token;
  std::shared_ptr<daemon::MediaStream> stream;
  std::unique_ptr<transport::PeerLink> link;
  std::unique_ptr<PeerReceiver> receiver;
  std::unique_ptr<transport::SignalClient> signal;
  // Guards the card: the holding source, which card it plays and since
  // when, and whether the sharer's picture has taken over.
  std::mutex card_lock;
  std::unique_ptr<HoldingSource> holding;
  std::optional<Card> card;
  SteadyTimePoint card_since;
  bool stream_up = false;
  // Shared with the stream's keyframe requester; shut before the link goes.
  std::shared_ptr<LinkKeyframeGate> keyframes;
  std::atomic<bool> drop{false};
  // The sharer has let the viewer in: its offer arrived.
  std::atomic<bool> admitted{false};
  // The peer link has connected.
  std::atomic<bool> connected{false};
  // Why the watch ends: the card it shows last. Waiting while it goes on.
  std::atomic<Card> end{Card::waiting};
  // When Poll began to end it; none before.
  std::optional<SteadyTimePoint> ending_since;
  IdleTimer idle;

  // The first reason given is the one shown.
  void EndWith(Card why) {
    Card going_on = Card::waiting;
    end.compare_exchange_strong(going_on, why);
  }
  bool Ending() const { return end.load() != Card::waiting; }
};

class Viewing {
 public:
  // Makes the answering link of each watch.
  using AnswererFactory = std::function<std::unique_ptr<transport::PeerLink>(const transport::PeerConfig&)>;

  // Starts building the holding clip when the card is on. The registry must
  // outlive the service.
  Viewing(daemon::StreamRegistry* registry, ViewingConfig config,
          AnswererFactory make_answerer = transport::CreateAnswerer);
  ~Viewing();
  Viewing(const Viewing&) = delete;
  Viewing& operator=(const Viewing&) = delete;

  // Starts watching a share code unless it is published or watched already.
  // A call for a code whose watch another call is making waits for that one
  // to finish instead. Waits at most 120 ms for the holding clip; never for
  // the network.
  void Ensure(const std::string& token);
  // Waits at most `milliseconds` for the holding clip's build to end; true
  // once it has (with or without a clip), and at once when the card is off.
  bool WaitForHoldingClip(std::uint64_t milliseconds);
  // Ends the watches that asked to be dropped or that nobody plays, shows
  // each the card that says why it waits, and shows a watch that ends for a
  // reason the card that says so for a few seconds before it ends. Poll and
  // StopAll are called on one thread.
  void Poll();
  void SetNetwork(std::vector<transport::IceServerEntry> servers, std::uint32_t policy);
  void SetIdentity(transport::PeerIdentity identity);
  void SetSendIdentity(bool send);
  // Asks the next Poll to end the watches of a code.
  void Stop(const std::string& token);
  void StopAll();
  std::size_t Count() const;

  // The sharer's audio description applied to a stream; throws when the
  // rate and channels give no AAC configuration and none is given.
  static void ApplyMedia(daemon::MediaStream& stream, const transport::StreamMedia& media);
  // What a watch assumes until the sharer's description arrives.
  static transport::StreamMedia DefaultMedia(const ViewingConfig& config);

 private:
  // The settings Ensure copies under the lock.
  struct NetworkCopy {
    std::vector<transport::IceServerEntry> servers;
    std::uint32_t policy = 0;
    bool sendIdentity = true;
    transport::PeerIdentity identity;
  };

  // Holds a code while its watch is being made, from the check that finds
  // none until the watch is listed (or given up).
  class Reservation;

  // A new watch of the code, its stream made and set up; nothing else yet.
  std::unique_ptr<Watch> MakeWatch(const std::string& token) const;
  // Lists a watch that needs nothing from the network: its code cannot be
  // a share's.
  void EnsureBrokenLink(std::unique_ptr<Watch> watch);
  void StartHolding(Watch& watch);
  // Plays a card into the watch's stream from where its stream left off;
  // false while the card is not built, and for a card that waits once the
  // sharer's picture has taken over.
  bool ShowCard(Watch& watch, Card card);
  // The card a going watch waits with, or the steps of ending one.
  void UpdateCard(Watch& watch, SteadyTimePoint now);
  void StartSignalling(Watch& watch, const NetworkCopy& network);
  static std::int64_t HandOver(Watch& watch);
  // Withdraws the stream, stops the signal client and closes the link, after
  // which no callback of the watch runs and it can be destroyed.
  void EndWatch(Watch& watch);

  daemon::StreamRegistry* registry_;
  ViewingConfig config_;
  AnswererFactory make_answerer_;
  std::unique_ptr<HoldingCards> cards_;
  mutable std::mutex mutex_;
  transport::PeerIdentity identity_;
  std::vector<std::unique_ptr<Watch>> watches_;
  // Codes whose watch is being made, and the signal that one was finished.
  std::set<std::string> reserved_;
  std::condition_variable reservation_ended_;
};

}  // namespace lomund::session
