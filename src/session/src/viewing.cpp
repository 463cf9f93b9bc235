#include "lomund/session/viewing.h"

#include <exception>
#include <optional>
#include <utility>

#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/media/hex.h"
#include "steady_now.h"

namespace lomund::session {
namespace {

// How long Ensure waits for the holding clip, inside the stub's budget.
constexpr std::uint64_t kClipWaitMs = 120;
// How long a player's PLAY waits for the sharer's keyframe that its DESCRIBE
// asked for (a round trip to the sharer and the keyframe's transfer).
constexpr std::uint64_t kPlayKeyframeWaitMs = 500;
// The sharer chooses how large its pictures are: what a watch's history and
// each of its players' queues hold is bounded by bytes as well.
constexpr std::uint64_t kWatchVideoBytes = std::uint64_t{64} << 20;

HoldingClipConfig CardClipConfig(std::uint32_t fps) {
  HoldingClipConfig clip;
  clip.width = 1280;
  clip.height = 720;
  clip.fps = fps;
  clip.videoKbps = 1000;
  clip.text = "Waiting to be let in";
  clip.sampleRate = 48000;
  clip.channels = 2;
  clip.audioKbps = 128;
  clip.seconds = 4;
  return clip;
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
  if (config_.holdingCard) clip_ = std::make_unique<HoldingClip>(CardClipConfig(config_.fps));
}

Viewing::~Viewing() { StopAll(); }

transport::StreamMedia Viewing::DefaultMedia(const ViewingConfig& config) {
  transport::StreamMedia media;
  media.fps = 60;
  media.videoKbps = config.videoKbps;
  media.sampleRate = 48000;
  media.channels = 2;
  media.audioKbps = config.audioKbps;
  return media;
}

void Viewing::ApplyMedia(daemon::MediaStream& stream, const transport::StreamMedia& media) {
  const std::uint32_t rate = media.sampleRate != 0 ? media.sampleRate : 48000;
  const std::uint32_t channels = media.channels != 0 ? media.channels : 2;
  const std::uint32_t kbps = media.audioKbps != 0 ? media.audioKbps : 128;
  media::Bytes config;
  if (!media.audioConfig.empty()) config = media::HexDecode(media.audioConfig);
  if (config.empty()) config = media::MakeAacLcAudioSpecificConfig(rate, channels);
  stream.SetAudioConfig({rate, channels, kbps, std::move(config)});
  const std::uint32_t history = (rate * 3500U / 1024U) / 1000U;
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

  auto watch = std::make_unique<Watch>();
  watch->token = token;
  watch->stream = std::make_shared<daemon::MediaStream>(fmt::format("watching {}", token), config_.fps,
                                                        config_.videoKbps);
  daemon::MediaStream& stream = *watch->stream;
  const auto priming_ms = static_cast<std::int64_t>(config_.primingMs);
  stream.SetPriming(static_cast<std::uint64_t>(priming_ms * 60 / 1000), config_.primingMs);
  stream.SetPlayKeyframeWait(kPlayKeyframeWaitMs);
  stream.frames.SetByteLimit(kWatchVideoBytes);
  ApplyMedia(stream, DefaultMedia(config_));
  if (!config_.signalUrl.empty()) stream.ClearReady();

  try {
    watch->link = make_answerer_(transport::PeerConfig{network.servers, network.policy});
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("token={} CreateAnswerer failed: {}", token, error.what());
    return;
  }

  Watch* const self = watch.get();
  watch->receiver = std::make_unique<PeerReceiver>(watch->link.get(), &stream.frames, &stream.audio, 48000);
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
      LOMUND_LOG_INFO("token={} connected", token);
    } else if (state == transport::PeerState::failed || state == transport::PeerState::closed) {
      self->drop = true;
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
  return !clip_ || clip_->WaitReady(milliseconds);
}

void Viewing::StartHolding(Watch& watch) {
  if (!clip_) return;
  if (!clip_->WaitReady(kClipWaitMs)) {
    LOMUND_LOG_DEBUG("card not ready");
    return;
  }
  const std::vector<std::uint8_t> sets = clip_->ParameterSets();
  if (sets.empty()) return;
  watch.stream->SetParameterSets(sets);
  watch.holding = std::make_unique<HoldingSource>(&watch.stream->frames, &watch.stream->audio, *clip_);
  watch.holding->Start();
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
    if (media.sampleRate != 0) self->receiver->clock_rate = media.sampleRate;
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
      self->drop = true;
    }
  });
  watch.link->OnLocalDescription([self, token](const std::string& sdp) {
    if (!self->signal->SendAnswer(sdp)) LOMUND_LOG_WARN("token={} SendAnswer failed", token);
  });
  watch.signal->OnRefused([self, token](const std::string& reason) {
    LOMUND_LOG_WARN_LIMITED_FOR(token, "token={} refused: {}", token, reason);
    self->stream->MarkReady();
    self->drop = true;
  });
  watch.signal->Start();
}

std::int64_t Viewing::HandOver(Watch& watch) {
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
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = SteadyNowNs();
    for (auto& watch : watches_) {
      if (watch->drop) continue;
      const std::uint64_t players = watch->stream->frames.SubscriberCount();
      const bool waiting = watch->signal != nullptr && !watch->admitted;
      if (watch->idle.Update(players, waiting, now, config_.idleGraceSeconds, config_.unopenedGraceSeconds)) {
        LOMUND_LOG_INFO("token={} no players, dropping", watch->token);
        watch->drop = true;
      }
    }
    std::vector<std::unique_ptr<Watch>> kept;
    for (auto& watch : watches_) (watch->drop ? ended : kept).push_back(std::move(watch));
    watches_ = std::move(kept);
  }
  for (auto& watch : ended) {
    LOMUND_LOG_INFO("token={} stopped", watch->token);
    EndWatch(*watch);
    watch.reset();
  }
}

void Viewing::EndWatch(Watch& watch) {
  registry_->Withdraw(watch.token, watch.stream);
  if (watch.signal) watch.signal->Stop();
  watch.link->Close();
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
