#pragma once
// One player connection of the RTSP server: its requests and, after PLAY,
// the delivery of the stream as interleaved RTP with sender reports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lomund/clock.h"
#include "lomund/daemon/rtsp_server.h"
#include "lomund/doorbell.h"
#include "lomund/log_rate_limit.h"
#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/media/sender_report_anchor.h"
#include "rtsp_clock.h"
#include "rtsp_request.h"
#include "rtsp_stream_delivery.h"
#include "rtsp_writer.h"

namespace lomund::daemon {

// A player that stops reading, or reads only a trickle, is closed once
// what it was sent has not gone out in this long, instead of holding its
// session and subscriptions for good.
inline constexpr std::chrono::seconds kSendTimeout{5};

// A session's bus subscriptions, taken off the stream's buses on every way
// out of the session, an exception included.
class PlaySubscriptions {
 public:
  PlaySubscriptions() = default;
  PlaySubscriptions(const PlaySubscriptions&) = delete;
  PlaySubscriptions& operator=(const PlaySubscriptions&) = delete;
  ~PlaySubscriptions() { Release(); }

  // Subscribes anew (after releasing any earlier subscriptions): video with
  // room for 8 frames primed with `prime_frames`; with `audio`, sound from
  // the first primed frame on. Both ring `doorbell` as they queue.
  void Renew(const std::shared_ptr<MediaStream>& stream, std::uint64_t prime_frames, bool audio,
             const std::shared_ptr<Doorbell>& doorbell);
  void Release();

  FrameBus::Subscription* video() const { return video_.get(); }
  AudioBus::Subscription* audio() const { return audio_.get(); }

 private:
  std::shared_ptr<MediaStream> stream_;
  std::shared_ptr<FrameBus::Subscription> video_;
  std::shared_ptr<AudioBus::Subscription> audio_;
};

struct RtspSessionContext {
  int socket;
  std::uint64_t client;
  const RtspServer::Lookup& lookup;
  const RtspServer::TimestampBase& timestamp_base;  // empty: random
  const std::atomic<bool>& running;
  std::uint16_t port;
  StreamDeliveries& deliveries;
};

class RtspSession {
 public:
  explicit RtspSession(const RtspSessionContext& context);
  RtspSession(const RtspSession&) = delete;
  RtspSession& operator=(const RtspSession&) = delete;
  ~RtspSession();

  // Serves the connection's requests until TEARDOWN, the player's
  // disconnect, a failed send, the end of the stream or the server's stop;
  // from PLAY on, its stream's delivery thread sends it the stream.
  void Serve();

  // What a delivery turn leaves for the stream's delivery thread.
  struct DeliveryWait {
    // The session takes no more turns.
    bool leave = false;
    // The socket is full: the next turn once it has room (or at `next_turn`).
    int full_socket = -1;
    SteadyTimePoint next_turn = SteadyTimePoint::max();
  };
  // On the stream's delivery thread: sends what is due, without waiting.
  // Empty when the session's own thread holds the session; that thread
  // rings the stream's doorbell when it lets go. `writable`: the socket said
  // it has room since the last turn.
  std::optional<DeliveryWait> TryDeliveryTurn(bool writable);

 private:
  struct ChannelPair {
    std::uint8_t rtp;
    std::uint8_t rtcp;
  };

  // What one track has sent: its channels and the sender-report counts.
  struct Track {
    ChannelPair channels;
    std::uint32_t last_timestamp = 0;
    // pts of the last unit sent: a renewed PLAY skips what was already sent.
    std::int64_t last_pts = INT64_MIN;
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;  // payload bytes, RTP headers not counted
  };

  // Serve without its ending: true when the connection ends with requests
  // answered that may still be on their way.
  bool ServeRequests();
  // False when the request ends the session.
  bool Handle(const RtspRequest& request);
  void Describe(const RtspRequest& request);
  void Setup(const RtspRequest& request);
  void Play(const RtspRequest& request);
  bool BindStream(const RtspRequest& request);
  // True when the keyframe asked for at the last DESCRIBE has arrived, after
  // waiting for it as long as the stream says.
  bool AwaitRequestedKeyframe();
  void Answer(std::string_view status, int cseq, std::string_view headers = {}, std::string_view body = {});
  std::int64_t MillisecondsSinceConnect() const;

  // Delivery (rtsp_delivery.cpp).
  void StartDelivery();
  // Sends what is due; false when the session ends. Sets the time of the
  // next turn that no ring asks for.
  bool DeliveryTurn(bool writable);
  // Takes a send's outcome; false when the connection failed.
  bool NoteSend(RtspWriter::Outcome outcome, SteadyTimePoint now);
  // Ends a player that took too little for the send time-out, with a
  // goodbye where what it has ends between two packets.
  void CloseStalled();
  void LeaveDelivery();
  void DeliverAudio(SteadyTimePoint now);
  // True when a frame was appended.
  bool DeliverVideo(SteadyTimePoint now);
  // When the picture after the last one should arrive, at the pace of the
  // last two; the far future before that pace is known.
  SteadyTimePoint NextPictureExpected() const;
  // True when the reports were due and appended.
  bool AppendSenderReports(SteadyTimePoint now);
  SteadyTimePoint NextTimedTurn() const;
  void AppendGoodbye();
  void ReportStatistics(SteadyTimePoint now);
  void AppendInterleaved(std::uint8_t channel, std::span<const std::uint8_t> packet);
  // Frames an access unit's packets, each payload behind the stamper's RTP
  // header, on the track's RTP channel and counts them. The payloads are
  // written from where they lie: the caller keeps their unit in the writer.
  void AppendPackets(Track& track, media::RtpStamper& stamper, const media::RtpPayloads& payloads,
                     std::uint32_t timestamp);
  // Appends the 4 bytes that frame a packet of `length` bytes to `header_`.
  void AppendInterleavedHeader(std::uint8_t channel, std::size_t length);
  const media::SenderReportAnchor& Anchor(SteadyTimePoint now);

  const RtspSessionContext context_;
  // Held by the session's own thread while it takes requests, and by the
  // delivery thread through a turn.
  std::mutex mutex_;
  const std::string session_id_;
  const SteadyTimePoint connected_at_;
  // Until PLAY, the session ends when no request is completed by this time.
  SteadyTimePoint request_deadline_;
  RtspRequestReader reader_;

  std::shared_ptr<MediaStream> stream_;
  // The stream's keyframe count when the last DESCRIBE asked for a keyframe;
  // the next PLAY uses it up.
  std::optional<std::uint64_t> keyframes_before_request_;
  bool has_audio_ = false;
  std::uint32_t audio_clock_rate_ = 48000;
  Track video_{.channels = {0, 1}};
  Track audio_{.channels = {2, 3}};
  std::uint8_t next_channel_ = 0;
  media::H264RtpPacketizer video_packetizer_;
  media::AacRtpPacketizer audio_packetizer_;
  // Rung by the delivery thread when the session ends or says goodbye; the
  // session's thread sleeps on it and the socket.
  const std::shared_ptr<Doorbell> doorbell_ = std::make_shared<Doorbell>();
  PlaySubscriptions subscriptions_;

  // Delivery state.
  bool delivery_started_ = false;
  // The delivery ended the session.
  bool delivery_ended_ = false;
  // The socket was full: the writer keeps what is left, which must be out by
  // `stall_deadline_`.
  bool blocked_ = false;
  SteadyTimePoint stall_deadline_{};
  std::int64_t first_pts_ = -1;
  std::uint32_t base_ = 0;
  bool video_sent_ = false;
  std::uint64_t frames_sent_ = 0;
  std::uint64_t keyframes_sent_ = 0;
  std::uint64_t audio_sent_ = 0;
  std::uint64_t audio_predating_ = 0;
  std::uint64_t frames_at_last_report_ = 0;
  std::int64_t worst_send_us_ = 0;
  SteadyTimePoint last_sender_reports_{};
  SteadyTimePoint last_statistics_{};
  std::optional<media::SenderReportAnchor> anchor_;
  // When the last picture arrived, and its distance from the one before
  // (pts units; 0 when unknown).
  SteadyTimePoint last_picture_at_{};
  std::int64_t picture_interval_ = 0;
  // Sound waits in the writer for a picture to go out with until this time.
  SteadyTimePoint sound_due_{};
  SteadyTimePoint next_timed_turn_{};
  // Set once the stream has ended and the goodbyes are sent: the session
  // ends at this time unless the player leaves first.
  std::optional<SteadyTimePoint> goodbye_deadline_;
  RtspWriter writer_;
  // The headers of the packet being appended.
  std::vector<std::uint8_t> header_;
  // The warning that this player only keeps up with about the keyframe rate:
  // once a minute, with a count of the reports that qualified meanwhile.
  LogRateLimit keyframe_rate_warnings_{1, std::chrono::minutes(1)};
  // The stream's delivery, from the first PLAY on; left before the rest of
  // the session goes.
  std::shared_ptr<StreamDelivery> delivery_;
  bool joined_ = false;
};

}  // namespace lomund::daemon
