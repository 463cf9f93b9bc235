#include "lomund/session/viewing.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "lomund/encode/aac_encoder.h"
#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/media/hex.h"
#include "lomund/transport/share_credentials.h"

namespace lomund::session {
namespace {

// What a watch takes the sharer to send until its offer says otherwise.
constexpr std::uint32_t kDefaultFps = 60;
constexpr std::uint32_t kDefaultSampleRate = 48000;
constexpr std::uint32_t kDefaultChannels = 2;
constexpr std::uint32_t kDefaultAudioKbps = 128;
// How much sound a watch's history keeps.
constexpr std::uint32_t kAudioHistoryMs = 3500;
// How long Ensure waits for the holding clip, inside the stub's budget.
constexpr std::uint64_t kClipWaitMs = 120;
// How long a player's PLAY waits for the sharer's keyframe that its DESCRIBE
// asked for (a round trip to the sharer and the keyframe's transfer).
constexpr std::uint64_t kPlayKeyframeWaitMs = 500;
// The sharer chooses how large its pictures are: what a watch's history and
// each of its players' queues hold is bounded by bytes as well.
constexpr std::uint64_t kWatchVideoBytes = std::uint64_t{64} << 20;
// The receiving side asks for a lost packet again for up to about a second,
// holding back the pictures that came after it; once it arrives they all go
// on at once.
constexpr std::uint64_t kWatchLateRunMs = 1000;

// How long a watch that ends shows the card that says why: the card's
// cycle and a second, so that a player running behind gets all of it.
constexpr std::chrono::seconds kEndCard{5};
// How long an ending watch waits for that card to be built (each card takes
// about a second of one core; a busy computer takes longer).
constexpr std::chrono::seconds kEndCardWait{60};

// The card for the reason the signal server gives when it refuses a join.
Card CardForRefusal(const std::string& reason) {
  if (reason == "denied") return Card::said_no;
  if (reason == "share ended") return Card::ended;
  if (reason == "no such share") return Card::invalid_link;
  return Card::cannot_reach;
}

}  // namespace

class Viewing::Reservation {
 public:
  // Called under the viewing lock.
  Reservation(Viewing& viewing, const std::string& token) : viewing_(viewing), token_(token) {
    viewing_.reserved_.insert(token_);
  }
  ~Reservation() {
    {
      std::lock_guard lock(viewing_.mutex_);
      viewing_.reserved_.erase(token_);
    }
    viewing_.reservation_ended_.notify_all();
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

 private:
  Viewing& viewing_;
  const std::string token_;
};

Viewing::Viewing(daemon::StreamRegistry* registry, ViewingConfig config, AnswererFactory make_answerer)
    : registry_(registry), config_(std::move(config)), make_answerer_(std::move(make_answerer)) {
  if (config_.holdingCard) cards_ = std::make_unique<HoldingCards>(config_.fps);
}

Viewing::~Viewing() { StopAll(); }

transport::StreamMedia Viewing::DefaultMedia(const ViewingConfig& config) {
  transport::StreamMedia media;
  media.fps = kDefaultFps;
  media.videoKbps = config.videoKbps;
  media.sampleRate = kDefaultSampleRate;
  media.channels = kDefaultChannels;
  media.audioKbps = config.audioKbps;
  return media;
}

void Viewing::ApplyMedia(daemon::MediaStream& stream, const transport::StreamMedia& media) {
  const std::uint32_t rate = media.sampleRate != 0 ? media.sampleRate : kDefaultSampleRate;
  const std::uint32_t channels = media.channels != 0 ? media.channels : kDefaultChannels;
  const std::uint32_t kbps = media.audioKbps != 0 ? media.audioKbps : kDefaultAudioKbps;
  media::Bytes config;
  if (!media.audioConfig.empty()) config = media::HexDecode(media.audioConfig);
  if (config.empty()) config = media::MakeAacLcAudioSpecificConfig(rate, channels);
  stream.SetAudioConfig({rate, channels, kbps, std::move(config)});
  const std::uint32_t history = (rate * kAudioHistoryMs / encode::kAacFrameSamples) / 1000U;
  stream.audio.SetHistoryLimit(history);
}

void Viewing::Ensure(const std::string& token) {
  if (token.empty()) return;
  if (registry_->Find(token)) return;
  NetworkCopy network;
  std::optional<Reservation> reservation;
  {
    std::unique_lock lock(mutex_);
    if (reserved_.contains(token)) {
      // Both resolve services may ask for one code at once; one watch serves both.
      reservation_ended_.wait(lock, [&] { return !reserved_.contains(token); });
      return;
    }
    for (const auto& watch : watches_) {
      if (watch->token == token) return;
    }
    network = {config_.iceServers, config_.icePolicy, config_.sendIdentity, identity_};
    reservation.emplace(*this, token);
  }

  if (cards_) cards_->Prepare();
  std::unique_ptr<Watch> watch = MakeWatch(token);
  if (!transport::LooksLikeShareCode(token)) {
    EnsureBrokenLink(std::move(watch));
    return;
  }
  daemon::MediaStream& stream = *watch->stream;
  if (!config_.signalUrl.empty()) stream.ClearReady();

  try {
    watch->link = make_answerer_(transport::PeerConfig{network.servers, network.policy});
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("token={} CreateAnswerer failed: {}", token, error.what());
    return;
  }

  Watch* const self = watch.get();
  watch->receiver = std::make_unique<PeerReceiver>(watch->link.get(), &stream.frames, &stream.audio,
                                                   kDefaultSampleRate);
  watch->receiver->on_parameter_sets = [held = watch->stream](std::span<const std::uint8_t> sets) {
    held->SetParameterSets(sets);
  };
  watch->receiver->on_stream_up = [self] { return HandOver(*self); };
  watch->receiver->Start();

  StartHolding(*watch);

  watch->keyframes = std::make_shared<LinkKeyframeGate>(watch->link.get());
  stream.SetKeyframeRequester([gate = watch->keyframes] { gate->Request(); });
  watch->link->OnStateChange([self, token](transport::PeerState state) {
    if (state == transport::PeerState::connected) {
      self->connected = true;
      LOMUND_LOG_INFO("token={} connected", token);
    } else if (state == transport::PeerState::failed || state == transport::PeerState::closed) {
      self->EndWith(self->connected ? Card::ended : Card::cannot_reach);
    }
  });

  if (config_.signalUrl.empty()) {
    LOMUND_LOG_WARN("token={} no signal url", token);
    registry_->Publish(token, watch->stream);
    std::lock_guard lock(mutex_);
    watches_.push_back(std::move(watch));
    return;
  }

  StartSignalling(*watch, network);
  registry_->Publish(token, watch->stream);
  {
    std::lock_guard lock(mutex_);
    watches_.push_back(std::move(watch));
  }
  LOMUND_LOG_INFO("token={} fetching", token);
}

bool Viewing::WaitForHoldingClip(std::uint64_t milliseconds) {
  return !cards_ || cards_->Waiting().WaitReady(milliseconds);
}

std::unique_ptr<Watch> Viewing::MakeWatch(const std::string& token) const {
  auto watch = std::make_unique<Watch>();
  watch->token = token;
  watch->stream = std::make_shared<daemon::MediaStream>(fmt::format("watching {}", token), config_.fps,
                                                        config_.videoKbps);
  daemon::MediaStream& stream = *watch->stream;
  const auto priming_ms = static_cast<std::int64_t>(config_.primingMs);
  stream.SetPriming(static_cast<std::uint64_t>(priming_ms * kDefaultFps / 1000), config_.primingMs);
  stream.SetPlayKeyframeWait(kPlayKeyframeWaitMs);
  stream.frames.SetByteLimit(kWatchVideoBytes);
  stream.SetLateRun(kWatchLateRunMs);
  ApplyMedia(stream, DefaultMedia(config_));
  return watch;
}

void Viewing::EnsureBrokenLink(std::unique_ptr<Watch> watch) {
  LOMUND_LOG_INFO("token={} is not a share code", watch->token);
  watch->EndWith(Card::invalid_link);
  if (cards_) {
    // The card is the waiting card's size and encoding: players can be told
    // its parameter sets before it is built.
    if (cards_->Waiting().WaitReady(kClipWaitMs)) watch->stream->SetParameterSets(cards_->Waiting().ParameterSets());
    ShowCard(*watch, Card::invalid_link);
  }
  registry_->Publish(watch->token, watch->stream);
  std::lock_guard lock(mutex_);
  watches_.push_back(std::move(watch));
}

void Viewing::StartHolding(Watch& watch) {
  if (!cards_) return;
  if (!cards_->Waiting().WaitReady(kClipWaitMs)) {
    LOMUND_LOG_DEBUG("card not ready");
    return;
  }
  ShowCard(watch, Card::waiting);
}

bool Viewing::ShowCard(Watch& watch, Card card) {
  const HoldingClip* clip = cards_ ? cards_->Ready(card) : nullptr;
  if (clip == nullptr) return false;
  std::unique_ptr<HoldingSource> previous;
  {
    std::lock_guard lock(watch.card_lock);
    if (watch.stream_up && !watch.Ending()) return false;
    daemon::MediaStream& stream = *watch.stream;
    if (watch.holding) watch.holding->HandOver();
    if (!watch.card && !watch.stream_up) stream.SetParameterSets(clip->ParameterSets());
    const std::int64_t from = std::max(stream.frames.NextPts(), stream.audio.NextPts());
    previous = std::move(watch.holding);
    watch.holding = std::make_unique<HoldingSource>(&stream.frames, &stream.audio, *clip, from);
    watch.holding->Start();
    watch.card = card;
    watch.card_since = SteadyClock::now();
  }
  LOMUND_LOG_INFO("token={} card \"{}\"", watch.token, CardTitle(card));
  return true;
}

void Viewing::UpdateCard(Watch& watch, SteadyTimePoint now) {
  const Card end = watch.end.load();
  if (end == Card::waiting) {
    if (!cards_ || !watch.signal || watch.admitted) return;
    const bool reached = watch.signal->Failure() == transport::SignalFailure::none;
    const Card wanted = reached ? Card::waiting : Card::unreachable;
    std::optional<Card> showing;
    {
      std::lock_guard lock(watch.card_lock);
      showing = watch.card;
    }
    if (showing && showing != wanted) ShowCard(watch, wanted);
    return;
  }
  if (!watch.ending_since) {
    // Nothing more comes from the sharer; a DESCRIBE still waiting goes on.
    watch.ending_since = now;
    if (watch.signal) watch.signal->Stop();
    if (watch.link) watch.link->Close();
    watch.stream->MarkReady();
  }
  std::optional<Card> showing;
  SteadyTimePoint since;
  {
    std::lock_guard lock(watch.card_lock);
    showing = watch.card;
    since = watch.card_since;
  }
  if (showing == end) {
    if (now - since >= kEndCard) watch.drop = true;
  } else if (!ShowCard(watch, end) && (!cards_ || now - *watch.ending_since >= kEndCardWait)) {
    watch.drop = true;
  }
}

void Viewing::StartSignalling(Watch& watch, const NetworkCopy& network) {
  transport::SignalConfig signal_config;
  signal_config.url = config_.signalUrl;
  signal_config.token = watch.token;
  if (network.sendIdentity) {
    signal_config.identity = network.identity.userId;
    signal_config.displayName = network.identity.displayName;
  }
  watch.signal = transport::CreateViewerSignalClient(signal_config);

  Watch* const self = &watch;
  const std::string token = watch.token;
  watch.signal->OnMedia([self, token](const transport::StreamMedia& media) {
    daemon::MediaStream& stream = *self->stream;
    try {
      ApplyMedia(stream, media);
    } catch (const std::exception& error) {
      // The default audio configuration stays; the rest of the description still holds.
      LOMUND_LOG_WARN_LIMITED_FOR(token, "token={} media audio={}/{} not usable: {}", token, media.sampleRate,
                                  media.channels, error.what());
    }
    stream.SetRates(media.fps, media.videoKbps);
    if (media.sampleRate != 0) self->receiver->SetClockRate(media.sampleRate);
    stream.MarkReady();
    LOMUND_LOG_INFO("token={} media={}x{}@{} audio={}/{}", token, media.width, media.height, media.fps,
                    media.sampleRate, media.channels);
  });
  watch.signal->OnOffer([self, token](const std::string& sdp) {
    self->admitted = true;
    try {
      self->link->SetRemoteDescription(sdp);
      const std::uint32_t rate = self->link->RemoteAudioRate();
      const std::uint32_t channels = self->link->RemoteAudioChannels();
      const auto configured = self->stream->GetAudioConfig();
      if (channels != 0 && configured &&
          (configured->sample_rate != rate || configured->channels != channels)) {
        LOMUND_LOG_WARN_LIMITED_FOR(token, "token={} offer audio={}/{} advertised={}/{} mismatch", token, rate,
                                    channels, configured->sample_rate, configured->channels);
      }
    } catch (const std::exception& error) {
      LOMUND_LOG_WARN_LIMITED_FOR(token, "{} sent an offer we could not apply: {}", token, error.what());
      self->EndWith(Card::cannot_reach);
    }
  });
  watch.link->OnLocalDescription([self, token](const std::string& sdp) {
    if (!self->signal->SendAnswer(sdp)) LOMUND_LOG_WARN("token={} SendAnswer failed", token);
  });
  watch.signal->OnRefused([self, token](const std::string& reason) {
    LOMUND_LOG_WARN_LIMITED_FOR(token, "token={} refused: {}", token, reason);
    self->stream->MarkReady();
    self->EndWith(CardForRefusal(reason));
  });
  watch.signal->Start();
}

std::int64_t Viewing::HandOver(Watch& watch) {
  std::lock_guard lock(watch.card_lock);
  watch.stream_up = true;
  if (!watch.holding) return 0;
  // Runs on the loop thread every peer link shares: the card's thread is
  // told to stop here and joined when the watch goes.
  const std::int64_t resume_at = watch.holding->HandOver();
  if (resume_at == 0) return 0;
  LOMUND_LOG_INFO("stream up, card frames={}", watch.holding->frames_played());
  return resume_at;
}

void Viewing::Poll() {
  std::vector<std::unique_ptr<Watch>> ended;
  std::vector<Watch*> going_on;
  const SteadyTimePoint now = SteadyClock::now();
  const std::int64_t now_ns = std::chrono::nanoseconds(now.time_since_epoch()).count();  // the idle timers'
  {
    std::lock_guard lock(mutex_);
    for (auto& watch : watches_) {
      if (watch->drop || watch->Ending()) continue;
      const std::uint64_t players = watch->stream->frames.SubscriberCount();
      const bool waiting = watch->signal != nullptr && !watch->admitted;
      if (watch->idle.Update(players, waiting, now_ns, config_.idleGraceSeconds, config_.unopenedGraceSeconds)) {
        LOMUND_LOG_INFO("token={} no players, dropping", watch->token);
        watch->drop = true;
      }
    }
    std::vector<std::unique_ptr<Watch>> kept;
    for (auto& watch : watches_) (watch->drop ? ended : kept).push_back(std::move(watch));
    watches_ = std::move(kept);
    for (const auto& watch : watches_) going_on.push_back(watch.get());
  }
  // Only this thread removes watches: those listed stay while their cards
  // change, which may wait for a playback thread or close a link.
  for (Watch* watch : going_on) UpdateCard(*watch, now);
  for (auto& watch : ended) {
    LOMUND_LOG_INFO("token={} stopped", watch->token);
    EndWatch(*watch);
    watch.reset();
  }
}

void Viewing::EndWatch(Watch& watch) {
  registry_->Withdraw(watch.token, watch.stream);
  if (watch.signal) watch.signal->Stop();
  if (watch.link) watch.link->Close();
}

void Viewing::SetNetwork(std::vector<transport::IceServerEntry> servers, std::uint32_t policy) {
  std::lock_guard lock(mutex_);
  config_.iceServers = std::move(servers);
  config_.icePolicy = policy;
}

void Viewing::SetIdentity(transport::PeerIdentity identity) {
  std::lock_guard lock(mutex_);
  identity_ = std::move(identity);
}

void Viewing::SetSendIdentity(bool send) {
  std::lock_guard lock(mutex_);
  config_.sendIdentity = send;
}

void Viewing::Stop(const std::string& token) {
  std::lock_guard lock(mutex_);
  for (auto& watch : watches_) {
    if (watch->token == token) watch->drop = true;
  }
}

void Viewing::StopAll() {
  std::vector<std::unique_ptr<Watch>> all;
  {
    std::lock_guard lock(mutex_);
    all = std::move(watches_);
    watches_.clear();
  }
  for (auto& watch : all) EndWatch(*watch);
}

std::size_t Viewing::Count() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

}  // namespace lomund::session
