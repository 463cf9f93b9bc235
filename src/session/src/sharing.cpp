/*
 * Runs one screen share at a time. Start builds a State holding a graphics device, an H.264
 * encoder, a media stream published in the registry under a fresh token, an optional audio source,
 * a capture source and, when a signal URL is set, a signalling client with a ShareSession for
 * WebRTC viewers. state_ and the settings are guarded by mutex_, and every query reads them under
 * it. Retarget replaces the sources while keeping encoder, stream and token; Revoke replaces token
 * and peering while the sources keep publishing; Poll, from the GUI thread, ends an expired share,
 * sweeps viewers and drives the keyframe limiter.
 */
#include "lomund/session/sharing.h"

#include <exception>
#include <optional>
#include <utility>

#include "keyframe_request.h"
#include "lomund/capture/audio_capturer.h"
#include "lomund/encode/aac_encoder.h"
#include "lomund/encode/h264_encoder.h"
#include "lomund/encode/video_processor.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/media/hex.h"
#include "lomund/platform/gfx/device.h"
#include "lomund/session/audio_source.h"
#include "lomund/session/capture_source.h"
#include "lomund/session/keyframe_limiter.h"
#include "lomund/transport/rtp_ids.h"
#include "lomund/transport/share_credentials.h"
#include "lomund/transport/signal_client.h"
#include "share_video_config.h"

namespace lomund::session {

namespace {

// Format asked of either capturer; the encoder is set up from the format the capturer reports.
constexpr capture::AudioFormat kRequestedAudio{48000, 2};
// Track defaults used when no audio config is advertised; the rate is also what ShareSession gets
// without audio.
constexpr std::uint32_t kDefaultAudioRate = 48000;
constexpr std::uint32_t kDefaultAudioChannels = 2;
// Audio kept beyond the priming span; OpenAudio turns the sum into a frame count.
constexpr std::uint64_t kAudioHistoryBeyondPrimingMs = 3000;
// How long a player's PLAY waits for the keyframe its DESCRIBE forced: the
// next captured picture, or, when one was forced just before, the one the
// limiter lets through at the end of its interval. Without the wait the player
// starts at the previous keyframe, up to the keyframe interval behind live.
constexpr std::uint64_t kPlayKeyframeWaitMs = KeyframeLimiter::kInterval.count() + 100;

// Minutes to nanoseconds, the unit of NowNs and expires_at: 30 gives 1'800'000'000'000.
std::int64_t MinutesInNs(std::int64_t minutes) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::minutes(minutes)).count();
}

}  // namespace

// Everything one running share owns. Members are destroyed in reverse order, so the session goes
// before the signal client it points into.
struct Sharing::State {
  std::shared_ptr<daemon::MediaStream> stream;
  // Names the share in the registry and in the link; replaced by Revoke.
  std::string token;
  std::string secret;
  platform::gfx::DevicePtr device;
  // Shared so that keyframe requests reaching the stream after the share has
  // ended (an RTSP session may keep the stream) find it gone, not freed.
  std::shared_ptr<encode::H264Encoder> encoder;
  // The one way viewers and players reach the encoder's keyframe request;
  // shared with the stream's requester, which may outlive the share.
  std::shared_ptr<KeyframeLimiter> keyframes;
  // The share's media time 0 (steady clock, 100 ns; 0 while unknown). Kept
  // ahead of the sources, which read and write it until they are destroyed.
  std::atomic<std::int64_t> time_zero{0};
  std::unique_ptr<AudioSource> audio;
  std::unique_ptr<CaptureSource> capture;
  std::unique_ptr<transport::SignalClient> signal;
  std::unique_ptr<ShareSession> session;
  std::int64_t expires_at = 0;  // lifetime clock, ns; 0: no lifetime
  std::string label;
  bool shows_window = false;  // a window, not a whole screen
  // True when the capturer records the whole device rather than one process; read by
  // IsAudioWholeDevice.
  bool audio_whole_device = false;
  // The settings the share started with; later changes apply to the next share.
  SharingConfig started;
};

namespace {

// Captures the target at the share's rate, scales to its size, writes into the stream's frame bus,
// and shares time_zero with the audio source.
std::unique_ptr<CaptureSource> MakeCaptureSource(const platform::gfx::DevicePtr& device,
                                                 const std::shared_ptr<encode::H264Encoder>& encoder,
                                                 const std::shared_ptr<daemon::MediaStream>& stream,
                                                 std::atomic<std::int64_t>& time_zero, const SharingConfig& quality,
                                                 const capture::CaptureTarget& target) {
  auto capturer = capture::CreateWgcCapturer(device.get(), target, quality.fps);
  auto converter = encode::CreateVideoProcessor(device.get(), quality.width, quality.height);
  CaptureSourceOptions options;
  options.time_zero = &time_zero;
  // Runs on the encode thread, which shares the encoder's ownership.
  options.on_keyframe = [stream, encoder] { stream->SetParameterSets(encoder->sequence_header()); };
  return std::make_unique<CaptureSource>(device, std::move(capturer), encoder, std::move(converter), stream->frames,
                                         quality.fps, std::move(options));
}

}  // namespace

// A null clock falls back to the system clock; the clock drives lifetime checks and the keyframe
// limiter.
Sharing::Sharing(daemon::StreamRegistry* registry, SharingConfig config, std::shared_ptr<IClock> clock)
    : registry_(registry), config_(std::move(config)), clock_(clock != nullptr ? std::move(clock) : MakeSystemClock()) {}

Sharing::~Sharing() { Stop(); }

void Sharing::Start(const ShareTarget& target) {
  // A running share is torn down first, so a second Start replaces it.
  Stop();
  expired_.store(false);
  auto state = std::make_unique<State>();
  {
    std::lock_guard lock(mutex_);
    // The media settings below are read only from this copy.
    state->started = config_;
  }
  const SharingConfig& config = state->started;
  state->label = target.label;
  state->shows_window = target.target.kind == capture::CaptureTarget::Kind::Window;
  // A lifetime of 0 or less leaves expires_at at 0: no expiry.
  if (config.lifetimeMinutes > 0) state->expires_at = NowNs() + MinutesInNs(config.lifetimeMinutes);

  transport::ShareCredentials credentials = transport::NewShareCredentials();
  state->token = std::move(credentials.token);
  state->secret = std::move(credentials.secret);
  // A portal source comes through PipeWire, whatever the X display offers.
  if (target.target.kind != capture::CaptureTarget::Kind::PortalSource) {
    LOMUND_CHECK(capture::IsCaptureSupported(),
                 "screen capture needs an X display with Composite 0.2, XFixes, RandR 1.5 and 32-bit BGRX "
                 "pictures; this one lacks them");
  }
  state->device = platform::gfx::CreateGraphicsDevice();

  encode::H264EncoderConfig video = ShareVideoConfig(config.width, config.height, config.fps, config.videoKbps,
                                                     static_cast<encode::H264Profile>(config.h264Profile));
  video.device = state->device.get();
  state->encoder = encode::CreateH264Encoder(video);

  state->stream = std::make_shared<daemon::MediaStream>(fmt::format("sharing {}", target.label), config.fps,
                                                        config.videoKbps);
  // Priming in frames from the millisecond span: 30 fps and 2000 ms give 30 * 2000 / 1000 = 60
  // frames.
  state->stream->SetPriming(config.fps * config.primingMs / 1000, config.primingMs);
  state->stream->SetPlayKeyframeWait(kPlayKeyframeWaitMs);
  // The stream and later viewers reach the encoder only through this limiter, which works from
  // clock_.
  state->keyframes = std::make_shared<KeyframeLimiter>(KeyframeRequestFor(state->encoder), clock_);
  state->stream->SetKeyframeRequester([keyframes = state->keyframes] { keyframes->Request(); });

  // If audio fails, state->audio stays null and the share goes on without sound.
  OpenAudio(*state, target);
  state->capture =
      MakeCaptureSource(state->device, state->encoder, state->stream, state->time_zero, config, target.target);
  if (state->audio != nullptr) state->audio->Start();
  state->capture->Start();
  {
    std::lock_guard lock(mutex_);
    // StartPeering reads config_ and allowlist_, which mutex_ guards.
    StartPeering(*state);
  }
  // state_ is set only after publishing, so queries see the share only once it is fully set up.
  registry_->Publish(state->token, state->stream);
  LOMUND_LOG_INFO("target={} token={}", state->label, state->token);

  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

// Whole-device loopback is used when either the target or the settings ask for it, otherwise the
// target's process is captured. Any exception leaves state.audio null in both callers, so the
// share runs without sound.
void Sharing::OpenAudio(State& state, const ShareTarget& target) {
  const SharingConfig& config = state.started;
  if (!config.audioEnabled) return;
  try {
    std::unique_ptr<capture::IAudioCapturer> capturer =
        target.whole_device_audio || config.wholeDeviceAudio
            ? capture::CreateDeviceLoopbackCapturer(kRequestedAudio)
            : capture::CreateAudioCapturer(target.process_id, kRequestedAudio);
    std::unique_ptr<encode::AacEncoder> encoder = encode::CreateAacEncoder(
        {capturer->format().sample_rate, capturer->format().channels, config.audioKbps * 1000});
    const std::span<const std::uint8_t> asc = encoder->audio_specific_config();
    daemon::AudioConfig produced{encoder->sample_rate(), encoder->channels(), encoder->bitrate_bps() / 1000,
                                 {asc.begin(), asc.end()}};
    const std::optional<daemon::AudioConfig> advertised = state.stream->GetAudioConfig();
    // A stream that already advertises a different rate or channel count keeps its config and
    // history limit; the new source is still built.
    if (advertised && (advertised->sample_rate != produced.sample_rate || advertised->channels != produced.channels)) {
      LOMUND_LOG_WARN("retarget audio={}/{} advertised={}/{} mismatch, keeping advertised", produced.sample_rate,
                      produced.channels, advertised->sample_rate, advertised->channels);
    } else {
      // History limit in AAC frames: with 2000 ms priming, 48000 Hz and 1024-sample frames, (2000
      // + 3000) * 48000 / (1024 * 1000) = 234.
      const std::uint64_t history =
          (config.primingMs + kAudioHistoryBeyondPrimingMs) * produced.sample_rate / (encode::kAacFrameSamples * 1000);
      state.stream->SetAudioConfig(std::move(produced));
      state.stream->audio.SetHistoryLimit(history);
    }
    state.audio_whole_device = !capturer->per_process();
    state.audio = std::make_unique<AudioSource>(std::move(capturer), std::move(encoder), state.stream->audio,
                                                AudioSourceOptions{.time_zero = &state.time_zero, .mono = config.mono});
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("audio unavailable: {}", error.what());
  }
}

// Caller holds mutex_. With no signal URL there is no WebRTC peering, and the stream is reachable
// only through the registry.
void Sharing::StartPeering(State& state) {
  if (config_.signalUrl.empty()) return;
  // Network settings are read now, so SetNetwork affects only later peering.
  transport::PeerConfig peer{config_.iceServers, config_.icePolicy};

  transport::TrackSetup tracks;
  tracks.videoPayloadType = transport::kVideoPayloadType;
  tracks.audioPayloadType = transport::kAudioPayloadType;
  tracks.sampleRate = kDefaultAudioRate;
  tracks.channels = kDefaultAudioChannels;
  tracks.hasAudio = state.audio != nullptr;

  // The running share's own settings, not ones changed since it started.
  transport::StreamMedia media;
  media.width = state.started.width;
  media.height = state.started.height;
  media.fps = state.started.fps;
  media.videoKbps = state.started.videoKbps;

  // Tracks use the advertised audio config when there is one, else the 48 kHz stereo defaults.
  const std::optional<daemon::AudioConfig> audio =
      tracks.hasAudio ? state.stream->GetAudioConfig() : std::optional<daemon::AudioConfig>();
  if (audio) {
    tracks.sampleRate = audio->sample_rate;
    tracks.channels = audio->channels;
    tracks.audioSpecificConfig = audio->audio_specific_config;
    media.sampleRate = audio->sample_rate;
    media.channels = audio->channels;
    media.audioKbps = audio->kbps;
    media.audioConfig = media::HexEncode(audio->audio_specific_config);
  }

  state.signal = transport::CreateHostSignalClient({config_.signalUrl, state.token, state.secret, "", "", media});
  ShareSessionOptions options;
  options.ask_before_admitting = config_.askBeforeAdmitting;
  options.on_keyframe_request = [keyframes = state.keyframes] { keyframes->Request(); };
  // The callback is copied under its own mutex and called outside it, so OnViewerPending can
  // replace it while a share runs and the new one is used.
  options.on_viewer_pending = [this](const std::string& peer_id, const transport::PeerIdentity& identity) {
    PendingCallback callback;
    {
      std::lock_guard lock(viewer_pending_mutex_);
      callback = viewer_pending_;
    }
    if (callback) callback(peer_id, identity);
  };
  // Without audio the session gets no audio bus and the default rate.
  state.session = std::make_unique<ShareSession>(
      state.signal.get(), &state.stream->frames, audio ? &state.stream->audio : nullptr, std::move(peer),
      std::move(tracks), audio ? audio->sample_rate : kDefaultAudioRate, std::move(options));
  // Set before Start so the first announced peers are checked against it.
  state.session->SetAllowlist(allowlist_);
  state.session->Start();
  state.signal->OnRefused([](const std::string& reason) { LOMUND_LOG_WARN("signal refused: {}", reason); });
  state.signal->Start();
}

// Token, encoder, stream and viewers stay. The new capture source is built while the old one still
// runs; the old sources are destroyed on return, after mutex_ is released.
void Sharing::Retarget(const ShareTarget& target) {
  std::unique_ptr<CaptureSource> old_capture;
  std::unique_ptr<AudioSource> old_audio;
  {
    std::lock_guard lock(mutex_);
    if (state_ == nullptr) return;
    State& state = *state_;
    std::unique_ptr<CaptureSource> capture =
        MakeCaptureSource(state.device, state.encoder, state.stream, state.time_zero, state.started, target.target);
    old_capture = std::move(state.capture);
    old_audio = std::move(state.audio);
    state.capture = std::move(capture);
    state.label = target.label;
    state.shows_window = target.target.kind == capture::CaptureTarget::Kind::Window;

    if (old_capture != nullptr) old_capture->Stop();
    if (old_audio != nullptr) old_audio->Stop();
    // The resume frame is read once the old source has stopped: frames it
    // encoded while the new one was being built keep their numbers.
    const std::uint64_t resume = old_capture != nullptr ? old_capture->next_frame_number() : 0;
    // The new picture sets a new time 0, and the new sound anchors to it.
    state.time_zero.store(0);

    // Audio is rebuilt for the new target, whose process may differ.
    OpenAudio(state, target);
    if (state.audio != nullptr) state.audio->Start();
    // Frame numbers go on from where the old source stopped.
    state.capture->Start(resume);
    // Asked of the encoder directly, so the limiter cannot hold back the new target's keyframe.
    state.encoder->RequestKeyframe();
    LOMUND_LOG_INFO("retarget={} resume_frame={}", state.label, resume);
  }
}

// The token is withdrawn first, the session stops before the signal client it uses, and the
// sources stop last; the State is freed on return.
void Sharing::Stop() {
  std::unique_ptr<State> state;
  {
    std::lock_guard lock(mutex_);
    state = std::move(state_);
  }
  if (state == nullptr) return;
  registry_->Withdraw(state->token);
  if (state->session != nullptr) state->session->Stop();
  if (state->signal != nullptr) state->signal->Stop();
  if (state->audio != nullptr) state->audio->Stop();
  state->capture->Stop();
  LOMUND_LOG_INFO("target={} stopped", state->label);
}

void Sharing::Revoke() {
  transport::ShareCredentials credentials = transport::NewShareCredentials();
  std::string old_token;
  std::unique_ptr<ShareSession> old_session;
  std::unique_ptr<transport::SignalClient> old_signal;
  std::shared_ptr<daemon::MediaStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (state_ == nullptr) return;
    old_token = std::exchange(state_->token, credentials.token);
    state_->secret = credentials.secret;
    old_session = std::move(state_->session);
    old_signal = std::move(state_->signal);
    stream = state_->stream;
  }
  // The old code stops resolving and its players and viewers are dropped;
  // the stream stays open and the sources go on publishing into it.
  registry_->Unpublish(old_token);
  stream->EndSubscriptions();
  if (old_session != nullptr) old_session->Stop();
  if (old_signal != nullptr) old_signal->Stop();
  {
    std::lock_guard lock(mutex_);
    // Republished only if this Revoke's token is still current: if Stop, Start or another Revoke
    // replaced state_ or its token meanwhile, nothing is published. Peering restarts with the
    // current network settings and allowlist.
    if (state_ != nullptr && state_->token == credentials.token) {
      registry_->Publish(credentials.token, state_->stream);
      StartPeering(*state_);
      LOMUND_LOG_INFO("token={} revoked -> {}", old_token, credentials.token);
    }
  }
}

// Only a share with a lifetime can be extended. With 10 minutes left, Extend(5) leaves the expiry
// alone, while Extend(15) moves it to 15 minutes from now.
void Sharing::Extend(std::chrono::minutes minutes) {
  std::lock_guard lock(mutex_);
  if (state_ == nullptr || state_->expires_at == 0) return;
  // Counted from now, but never earlier than the expiry already set: more
  // time left than asked for stays.
  const std::int64_t expires_at = NowNs() + MinutesInNs(minutes.count());
  if (expires_at <= state_->expires_at) return;
  state_->expires_at = expires_at;
  LOMUND_LOG_INFO("extended by {} minutes", minutes.count());
}

void Sharing::Poll() {
  ShareSession* session = nullptr;
  std::shared_ptr<KeyframeLimiter> keyframes;
  bool expired = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == nullptr) return;
    expired = state_->expires_at != 0 && state_->expires_at <= NowNs();
    session = state_->session.get();
    keyframes = state_->keyframes;
  }
  if (expired) {
    expired_.store(true);
    LOMUND_LOG_INFO("lifetime expired, stopped");
    // Stop takes mutex_ itself, so it runs after the lock is released.
    Stop();
    return;
  }
  // Every call comes from the GUI thread: the session outlives this call.
  if (session != nullptr) session->Sweep();
  // The copied shared_ptr keeps the limiter alive if another thread stops the share meanwhile.
  keyframes->Poll();
}

// Runs under mutex_ so Revoke or Stop cannot take the session away mid-call; a no-op without a
// share or without signalling.
void Sharing::Admit(const std::string& peer) {
  std::lock_guard lock(mutex_);
  if (state_ != nullptr && state_->session != nullptr) state_->session->AdmitPending(peer);
}

void Sharing::Deny(const std::string& peer) {
  std::lock_guard lock(mutex_);
  if (state_ != nullptr && state_->session != nullptr) state_->session->Deny(peer);
}

void Sharing::Disconnect(const std::string& peer) {
  std::lock_guard lock(mutex_);
  if (state_ != nullptr && state_->session != nullptr) state_->session->Disconnect(peer);
}

// Each session's pending callback reads this at call time, so it also takes effect for the running
// share.
void Sharing::OnViewerPending(PendingCallback callback) {
  std::lock_guard lock(viewer_pending_mutex_);
  viewer_pending_ = std::move(callback);
}

// Kept for sessions made later by Start or Revoke, and copied into the running one.
void Sharing::SetAllowlist(std::set<std::string> ids) {
  std::lock_guard lock(mutex_);
  allowlist_ = std::move(ids);
  if (state_ != nullptr && state_->session != nullptr) state_->session->SetAllowlist(allowlist_);
}

// Stored only: the running session keeps its network settings until the next Start or Revoke.
void Sharing::SetNetwork(std::vector<transport::IceServerEntry> servers, std::uint32_t policy) {
  std::lock_guard lock(mutex_);
  config_.iceServers = std::move(servers);
  config_.icePolicy = policy;
}

bool Sharing::IsActive() const {
  std::lock_guard lock(mutex_);
  return state_ != nullptr;
}

bool Sharing::IsCaptureAlive() const {
  std::lock_guard lock(mutex_);
  return state_ != nullptr && state_->capture != nullptr && state_->capture->IsAlive();
}

bool Sharing::AwaitsSignalServer() const {
  std::lock_guard lock(mutex_);
  // False when no signalling is configured.
  return state_ != nullptr && state_->signal != nullptr && !state_->signal->IsRegistered();
}

transport::SignalFailure Sharing::SignalServerFailure() const {
  std::lock_guard lock(mutex_);
  if (state_ == nullptr || state_->signal == nullptr) return transport::SignalFailure::none;
  return state_->signal->Failure();
}

bool Sharing::IsAudioWholeDevice() const {
  std::lock_guard lock(mutex_);
  return state_ != nullptr && state_->audio_whole_device;
}

// 0 with no share, no lifetime or time already past; whole seconds rounded down, so 1.9 s left
// gives 1.
std::chrono::seconds Sharing::SecondsLeft() const {
  std::lock_guard lock(mutex_);
  if (state_ == nullptr || state_->expires_at == 0) return std::chrono::seconds(0);
  const std::int64_t left = state_->expires_at - NowNs();
  return std::chrono::seconds(left > 0 ? left / 1'000'000'000 : 0);
}

// Only compared with expires_at, which is built from the same clock.
std::int64_t Sharing::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
}

bool Sharing::HasAudio() const {
  std::lock_guard lock(mutex_);
  return state_ != nullptr && state_->audio != nullptr;
}

AudioHeard Sharing::AudioHeardLately() const {
  std::lock_guard lock(mutex_);
  return state_ != nullptr && state_->audio != nullptr ? state_->audio->Heard() : AudioHeard::Nothing;
}

std::string Sharing::Link() const {
  std::lock_guard lock(mutex_);
  if (state_ == nullptr) return {};
  // Empty with no share; otherwise the configured prefix followed by the token.
  return fmt::format("https://{}{}", config_.linkPrefix, state_->token);
}

const std::string& Sharing::TargetLabel() const {
  static const std::string kNone;
  std::lock_guard lock(mutex_);
  return state_ != nullptr ? state_->label : kNone;
}

bool Sharing::SharesWindow() const {
  std::lock_guard lock(mutex_);
  return state_ != nullptr && state_->shows_window;
}

std::string Sharing::Token() const {
  std::lock_guard lock(mutex_);
  return state_ != nullptr ? state_->token : std::string();
}

// Viewers takes mutex_ itself, so none is held here; sums the smoothed per-viewer rates.
std::uint32_t Sharing::TotalKbps() const {
  std::uint32_t total = 0;
  for (const ViewerInfo& viewer : Viewers()) total += viewer.kbps;
  return total;
}

std::uint64_t Sharing::ViewerCount() const {
  std::lock_guard lock(mutex_);
  // 0 without a share or without signalling.
  return state_ != nullptr && state_->session != nullptr ? state_->session->ViewerCount() : 0;
}

std::vector<ViewerInfo> Sharing::Viewers() const {
  std::lock_guard lock(mutex_);
  if (state_ == nullptr || state_->session == nullptr) return {};
  return state_->session->Viewers();
}

std::vector<PendingViewer> Sharing::PendingViewers() const {
  std::lock_guard lock(mutex_);
  if (state_ == nullptr || state_->session == nullptr) return {};
  return state_->session->PendingViewers();
}

}  // namespace lomund::session
