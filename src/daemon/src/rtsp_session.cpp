/*
 * Serves one player connection. ServeRequests waits on the socket or the session's doorbell, feeds
 * bytes to an RtspRequestReader, and handles each request under mutex_. DESCRIBE binds the stream
 * and answers with the SDP, SETUP assigns interleaved channels, PLAY subscribes to the stream's
 * frames through PlaySubscriptions and joins the stream's shared delivery, and TEARDOWN ends the
 * loop. Before PLAY, answers are sent straight to the socket. Once delivery_ exists they are
 * queued in writer_, which the delivery thread also writes media into. mutex_ keeps the delivery
 * thread away while requests are handled, and guards delivery_ended_ and goodbye_deadline_.
 */
#include "rtsp_session.h"

#include <algorithm>
#include <utility>

#include "lomund/daemon/stream_url.h"
#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/log_text.h"
#include "lomund/platform/net/socket.h"
#include "lomund/rtp_wire.h"
#include "rtsp_sdp.h"

namespace lomund::daemon {
namespace net = platform::net;

namespace {

constexpr int kIdleWaitMs = 200;
constexpr std::size_t kReceiveBufferBytes = 8192;
// The session ID is the client number plus this offset in 8 hex digits: client 1 gives "4C4D4401".
constexpr std::uint64_t kSessionIdOffset = 0x4C4D4400;
constexpr std::uint64_t kDescribeWaitMs = 400;
// Base queue capacities; Renew adds the stream's late_run_frames to the video one.
constexpr std::uint64_t kVideoCapacity = 8;
constexpr std::uint64_t kAudioCapacity = 32;

media::RtpPacketizerConfig VideoPacketizerConfig() {
  // Both packetizers start at sequence 0 and split payloads at 1200 bytes.
  return {.payload_type = kVideoPayloadType, .ssrc = 0, .max_payload_size = 1200, .initial_sequence = 0};
}

media::AacRtpPacketizerConfig AudioPacketizerConfig() {
  return {.payload_type = kAudioPayloadType, .ssrc = 0, .max_payload_size = 1200, .initial_sequence = 0};
}

}  // namespace

void PlaySubscriptions::Renew(const std::shared_ptr<MediaStream>& stream, std::uint64_t prime_frames, bool audio,
                              const std::shared_ptr<Doorbell>& doorbell) {
  // Releasing first lets a repeated PLAY replace its subscriptions instead of adding to them.
  Release();
  stream_ = stream;
  video_ = stream->frames.Subscribe(kVideoCapacity + stream->late_run_frames(), prime_frames);
  // The doorbell is rung when the queue changes, waking the delivery thread that serves this
  // stream.
  video_->RingOnChange(doorbell);
  if (audio) {
    // Audio is subscribed after video because it takes the video subscription's FirstQueuedPts.
    audio_ = stream->audio.Subscribe(kAudioCapacity, video_->FirstQueuedPts());
    audio_->RingOnChange(doorbell);
  }
}

void PlaySubscriptions::Release() {
  // With nothing subscribed this returns at once, so it may be called again.
  if (!stream_) {
    return;
  }
  if (video_) {
    stream_->frames.Unsubscribe(video_);
  }
  if (audio_) {
    stream_->audio.Unsubscribe(audio_);
  }
  video_.reset();
  audio_.reset();
  stream_.reset();
}

// request_deadline_ starts at connect time, so a player that never completes a request is closed
// after kRequestTimeout.
RtspSession::RtspSession(const RtspSessionContext& context)
    : context_(context),
      session_id_(fmt::format("{:08X}", context.client + kSessionIdOffset)),
      connected_at_(SteadyClock::now()),
      request_deadline_(connected_at_ + kRequestTimeout),
      reader_(context.client),
      video_packetizer_(VideoPacketizerConfig()),
      audio_packetizer_(AudioPacketizerConfig()),
      writer_(context.socket) {}

RtspSession::~RtspSession() { LeaveDelivery(); }

void RtspSession::LeaveDelivery() {
  if (delivery_) delivery_->Leave(this);
}

void RtspSession::Serve() {
  // ServeRequests returns true after a TEARDOWN or an expired goodbye deadline, and false when the
  // peer closed, the reader refused, the delivery ended or the server stopped.
  const bool answered = ServeRequests();
  // Leaving first stops the delivery thread from writing into writer_ before this thread writes
  // from it.
  LeaveDelivery();
  // What the delivery thread left of the last answers (a TEARDOWN's) or the
  // goodbyes goes out from here, on this session's own time.
  if (answered && !writer_.empty()) writer_.Write(kSendTimeout);
}

bool RtspSession::ServeRequests() {
  std::vector<RtspRequest> requests;
  std::vector<char> received(kReceiveBufferBytes);
  // running_ is the server's flag, cleared by Stop.
  while (context_.running) {
    requests.clear();
    SteadyTimePoint deadline;
    bool saying_goodbye = false;
    {
      std::lock_guard lock(mutex_);
      // The delivery thread has already ended this session; there is nothing left to flush.
      if (delivery_ended_) return false;
      saying_goodbye = goodbye_deadline_.has_value();
      // A playing session is never closed for its silence.
      deadline = delivery_ ? goodbye_deadline_.value_or(SteadyTimePoint::max()) : request_deadline_;
    }
    if (SteadyClock::now() >= deadline) {
      if (!saying_goodbye) {
        LOMUND_LOG_INFO("client={} completed no request for {} s, closing", context_.client, kRequestTimeout.count());
      }
      // Reaching the goodbye deadline returns true, so Serve still writes what writer_ holds.
      return saying_goodbye;
    }
    // The server's stop shuts the socket down, which ends this wait too.
    if (!doorbell_->WaitUntilOrReadable(context_.socket, deadline)) {
      continue;
    }
    const ssize_t count = net::RecvSome(context_.socket, received.data(), received.size());
    // 0 means the peer closed the connection; a negative count is a receive error.
    if (count <= 0) {
      return false;
    }
    bool go_on = true;
    {
      std::lock_guard lock(mutex_);
      reader_.Append(std::string_view(received.data(), static_cast<std::size_t>(count)), requests);
      if (!requests.empty()) {
        // The deadline is renewed only when a request completes, so a player dribbling bytes of an
        // unfinished request is still closed.
        request_deadline_ = SteadyClock::now() + kRequestTimeout;
      }
      for (const auto& request : requests) {
        // Once a Handle returns false, the requests after it in this batch are not handled: a
        // TEARDOWN followed by OPTIONS answers only the TEARDOWN.
        go_on = go_on && Handle(request);
      }
    }
    // The delivery thread skipped this session while it was held.
    if (delivery_) delivery_->doorbell()->Ring();
    if (!go_on) {
      return true;
    }
    // The refused request has already been answered with 400 in the loop above.
    if (reader_.refused()) {
      LOMUND_LOG_INFO("client={} announced a body it may not send, closing", context_.client);
      return false;
    }
  }
  return false;
}

bool RtspSession::Handle(const RtspRequest& request) {
  LOMUND_LOG_DEBUG("client {} -> {} {} (+{} ms since connect)", context_.client, OutsideTextForLog(request.method),
                   OutsideTextForLog(request.uri), MillisecondsSinceConnect());
  // An invalid request is still answered, with whatever CSeq it carried or 0.
  if (!request.valid) {
    Answer("400 Bad Request", request.cseq);
  } else if (request.method == "OPTIONS") {
    Answer("200 OK", request.cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n");
  } else if (request.method == "DESCRIBE") {
    Describe(request);
  } else if (request.method == "SETUP") {
    Setup(request);
  } else if (request.method == "PLAY") {
    Play(request);
  } else if (request.method == "TEARDOWN") {
    Answer("200 OK", request.cseq, fmt::format("Session: {}\r\n", session_id_));
    // false ends ServeRequests after this answer is sent or queued.
    return false;
  } else {
    Answer("501 Not Implemented", request.cseq);
  }
  return true;
}

bool RtspSession::BindStream(const RtspRequest& request) {
  // The stream is looked up only until one is found; after that, later requests reuse it.
  if (!stream_) {
    stream_ = context_.lookup(UrlPath(request.uri));
  }
  if (!stream_) {
    LOMUND_LOG_INFO("client={} uri={} not published", context_.client, OutsideTextForLog(request.uri));
    Answer("404 Not Found", request.cseq);
    return false;
  }
  return true;
}

void RtspSession::Describe(const RtspRequest& request) {
  if (!BindStream(request)) {
    return;
  }
  // The keyframe count is taken before asking for a keyframe, so that PLAY can wait for one newer
  // than it.
  keyframes_before_request_ = stream_->frames.KeyframeCount();
  stream_->RequestKeyframe();
  // Waits at most 400 ms for a stream that is not ready, then goes on with what it has.
  if (!stream_->IsReady() && !stream_->WaitReady(kDescribeWaitMs)) {
    LOMUND_LOG_INFO("client={} uri={} describe timeout, using defaults", context_.client,
                    OutsideTextForLog(request.uri));
  }
  const auto audio = stream_->GetAudioConfig();
  if (audio) {
    // The audio RTP clock runs at the sample rate.
    audio_clock_rate_ = audio->sample_rate;
    has_audio_ = true;
  }
  const auto parameter_sets = stream_->GetParameterSets();
  // Without parameter sets no SDP is built; the player is told to retry after 1 s.
  if (parameter_sets.empty()) {
    Answer("503 Service Unavailable", request.cseq, "Retry-After: 1\r\n");
    return;
  }
  const auto sdp = BuildSdp(parameter_sets, stream_->video_kbps(), audio);
  Answer("200 OK", request.cseq,
         fmt::format("Content-Type: application/sdp\r\nContent-Base: rtsp://{}:{}{}/\r\nSession: {}\r\n", kLoopback,
                     context_.port, UrlPath(request.uri), session_id_),
         sdp);
}

void RtspSession::Setup(const RtspRequest& request) {
  // Only TCP interleaving is served: "RTP/AVP/TCP;unicast" contains "TCP", while "RTP/AVP;unicast"
  // gets 461.
  if (request.transport.size() < 3 || request.transport.find("TCP") == std::string::npos) {
    LOMUND_LOG_WARN_LIMITED_FOR(context_.client, "client={} transport={} unsupported", context_.client,
                                OutsideTextForLog(request.transport));
    Answer("461 Unsupported Transport", request.cseq);
    return;
  }
  // Without interleaved= in the Transport, the pair is the next free one: 0-1 for the first SETUP,
  // 2-3 for the second.
  ChannelPair pair{next_channel_, static_cast<std::uint8_t>(next_channel_ + 1)};
  if (const auto asked = ParseInterleaved(request.transport)) {
    pair = {asked->first, asked->second};
  }
  // The next default pair starts past both the pair just used and the previous default: after an
  // asked 4-5 with next_channel_ 0, max(6, 2) gives 6, and values wrap at 256.
  next_channel_ = static_cast<std::uint8_t>(std::max(pair.rtcp + 1, next_channel_ + 2) % 256);
  // Any track other than 1, including -1 for a URI with no trackID, sets the video channels; track
  // 1 sets audio only when DESCRIBE found audio.
  const bool audio = has_audio_ && request.track == 1;
  (audio ? audio_ : video_).channels = pair;
  LOMUND_LOG_DEBUG("client {} set up {} track on channels {}-{}", context_.client, audio ? "audio" : "video", pair.rtp,
                   pair.rtcp);
  Answer("200 OK", request.cseq,
         fmt::format("Transport: RTP/AVP/TCP;unicast;interleaved={}-{}\r\nSession: {}\r\n", pair.rtp, pair.rtcp,
                     session_id_));
}

void RtspSession::Play(const RtspRequest& request) {
  if (!BindStream(request)) {
    return;
  }
  std::uint64_t prime_frames = stream_->prime_frames();
  // The newest keyframe is the one asked for: the player starts at it.
  if (prime_frames != 0 && AwaitRequestedKeyframe()) prime_frames = 1;
  // The delivery is obtained once per session from the server-wide StreamDeliveries for this
  // stream.
  if (!delivery_) delivery_ = context_.deliveries.For(*stream_);
  subscriptions_.Renew(stream_, prime_frames, has_audio_, delivery_->doorbell());
  const auto primed = subscriptions_.video()->PrimedCount();
  if (stream_->prime_frames() != 0) {
    if (primed == 0) {
      LOMUND_LOG_WARN("client {} was primed with NOTHING - it will starve, which looks like a keyframe-only stream",
                      context_.client);
    } else {
      LOMUND_LOG_INFO("client={} primed={} (~{}ms) wanted={}ms", context_.client, primed,
                      primed * 1000 / stream_->fps(), stream_->prime_window_ms());
    }
  }
  if (subscriptions_.audio()) {
    LOMUND_LOG_INFO("client={} audio primed={}", context_.client, subscriptions_.audio()->PrimedCount());
  }
  StartDelivery();

  const auto path = UrlPath(request.uri);
  std::string rtp_info = fmt::format("RTP-Info: url=rtsp://{}:{}{}/trackID=0;seq={};rtptime={}", kLoopback,
                                     context_.port, path, video_packetizer_.sequence(), base_);
  if (has_audio_) {
    rtp_info += fmt::format(",url=rtsp://{}:{}{}/trackID=1;seq={};rtptime={}", kLoopback, context_.port, path,
                            audio_packetizer_.sequence(), base_);
  }
  Answer("200 OK", request.cseq,
         fmt::format("Session: {}\r\nRange: npt=0.000-\r\n{}\r\n", session_id_, rtp_info));
  // A renewed PLAY is still a member; the answer goes out before the
  // stream either way, as this thread holds the session.
  if (!std::exchange(joined_, true)) delivery_->Join(this);
  LOMUND_LOG_INFO("client={} playing after={}ms", context_.client, MillisecondsSinceConnect());
}

bool RtspSession::AwaitRequestedKeyframe() {
  // Taking the count out means only the first PLAY after a DESCRIBE waits.
  const std::optional<std::uint64_t> before = std::exchange(keyframes_before_request_, std::nullopt);
  const std::uint64_t wait_ms = stream_->play_keyframe_wait_ms();
  // No DESCRIBE before this PLAY, or a wait of 0 ms, means no wait.
  if (!before || wait_ms == 0) {
    return false;
  }
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(wait_ms);
  // In slices, so that the server's stop is not held up.
  while (context_.running) {
    // Rounding up keeps a remainder under 1 ms from ending the wait early as 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      break;
    }
    // Each slice lasts at most 200 ms, so running_ is checked again between them; the result is
    // true only if the keyframe count rose past the one taken at DESCRIBE.
    if (stream_->frames.WaitKeyframeAfter(*before, std::min<std::uint64_t>(static_cast<std::uint64_t>(left), kIdleWaitMs))) {
      return stream_->frames.KeyframeCount() > *before;
    }
  }
  LOMUND_LOG_INFO("client={} no keyframe within {}ms, priming from the history", context_.client, wait_ms);
  return false;
}

void RtspSession::Answer(std::string_view status, int cseq, std::string_view headers, std::string_view body) {
  // A failed send is noticed by the next receive or delivery turn.
  const auto response = BuildRtspResponse(status, cseq, headers, body);
  // Before PLAY no delivery thread writes to the socket, so the answer is sent directly, bounded
  // by kSendTimeout.
  if (!delivery_) {
    net::SendAll(context_.socket, response.data(), response.size(), kSendTimeout);
    return;
  }
  // Once the stream is delivered, answers take their place between its
  // packets, through the writer the delivery thread writes from.
  writer_.AppendCopy(std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()));
  // The answer is closed off as its own unit in the writer, so it is not mixed with a packet's
  // bytes.
  writer_.EndUnit();
  // Unless the writer is blocked, a send is tried right away and its result recorded with the
  // current time.
  if (!blocked_) NoteSend(writer_.Send(false), SteadyClock::now());
}

std::int64_t RtspSession::MillisecondsSinceConnect() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - connected_at_).count();
}

}  // namespace lomund::daemon
