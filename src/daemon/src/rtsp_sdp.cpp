/*
 * Builds the session description a DESCRIBE is answered with. BuildSdp splits the Annex B
 * parameter sets into NAL units and base64-encodes the SPS and PPS with Base64Encode. It puts
 * them, with a profile-level-id taken from the SPS, into the video format line of track 0. When an
 * audio configuration is given, it adds an AAC section for track 1, building an
 * AudioSpecificConfig from the rate and channel count if none came with the stream.
 */
#include "rtsp_sdp.h"

#include "lomund/daemon/rtsp_server.h"
#include "lomund/media/aac_rtp_format.h"
#include "lomund/media/annex_b.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/media/media_clock.h"
#include "lomund/rtp_wire.h"

#include <fmt/format.h>

namespace lomund::daemon {

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Four characters stand for each group of up to three bytes, rounded up: 5 bytes give 8
  // characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may hold only one or two bytes; the missing bytes count as zero and their
    // characters become '='. One byte 0x4D gives "TQ==".
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    text += kAlphabet[(group >> 18) & 0x3F];
    text += kAlphabet[(group >> 12) & 0x3F];
    text += n > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    text += n > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  return text;
}

std::string BuildSdp(std::span<const std::uint8_t> parameter_sets, std::uint32_t video_kbps,
                     const std::optional<AudioConfig>& audio) {
  std::string sps;
  std::string pps;
  // This value is used when there is no SPS, or the SPS is shorter than 4 bytes.
  std::string profile = "42E01E";
  for (const auto nal : media::SplitAnnexB(parameter_sets)) {
    if (nal.empty()) {
      continue;
    }
    const auto type = media::NalType(nal[0]);
    if (type == media::kNalTypeSps) {
      sps = Base64Encode(nal);
      if (nal.size() >= 4) {
        // The three bytes after the NAL header of an H.264 SPS are profile_idc, the constraint
        // flags and level_idc, written here as six hex digits.
        profile = fmt::format("{:02X}{:02X}{:02X}", nal[1], nal[2], nal[3]);
      }
    } else if (type == media::kNalTypePps) {
      pps = Base64Encode(nal);
    }
  }
  std::string format_line =
      fmt::format("a=fmtp:{} packetization-mode=1; profile-level-id={}", kVideoPayloadType, profile);
  // sprop-parameter-sets is written only when both an SPS and a PPS were found.
  if (!sps.empty() && !pps.empty()) {
    format_line += fmt::format("; sprop-parameter-sets={},{}", sps, pps);
  }

  // Argument 0, the loopback address, fills both the origin and the connection line; trackID=0
  // here is what TrackIdFromUri reads back from a SETUP URI.
  std::string sdp = fmt::format(
      "v=0\r\n"
      "o=- 0 0 IN IP4 {0}\r\n"
      "s=lomund\r\n"
      "c=IN IP4 {0}\r\n"
      "t=0 0\r\n"
      "a=range:npt=now-\r\n"
      "a=control:*\r\n"
      "m=video 0 RTP/AVP {3}\r\n"
      "b=AS:{1}\r\n"
      "{2}\r\n"
      "a=rtpmap:{3} H264/{4}\r\n"
      "a=control:trackID=0\r\n",
      kLoopback, video_kbps, format_line, kVideoPayloadType, media::kVideoClockRate);
  if (audio) {
    // A configuration without its own AudioSpecificConfig has one made from its sample rate and
    // channel count.
    const auto config = audio->audio_specific_config.empty()
                            ? media::MakeAacLcAudioSpecificConfig(audio->sample_rate, audio->channels)
                            : audio->audio_specific_config;
    // The audio track is trackID=1, the number Setup checks to route a SETUP to the audio
    // channels.
    sdp += fmt::format(
        "m=audio 0 RTP/AVP {4}\r\n"
        "b=AS:{0}\r\n"
        "a=fmtp:{4} {1}\r\n"
        "a=rtpmap:{4} mpeg4-generic/{2}/{3}\r\n"
        "a=control:trackID=1\r\n",
        audio->kbps, media::AacFmtpParameters(config), audio->sample_rate, audio->channels, kAudioPayloadType);
  }
  return sdp;
}

}  // namespace lomund::daemon
