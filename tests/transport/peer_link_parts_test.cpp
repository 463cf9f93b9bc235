// The peer link's pure pieces, in tables.
#include "peer_link_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "lomund/transport/ice_presets.h"

namespace lomund::transport {
namespace {

// An answer to our offer whose audio section is `audio` (complete lines, CRLF
// added), or none.
std::string AnswerWithAudio(const std::optional<std::string>& audio) {
  // Builds a fixed answer whose only media section is video; any audio section is appended after
  // it, so each row alone decides what the audio lines look like.
  std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 "
      "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video\r\na=recvonly\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\na=setup:active\r\na=rtcp-mux\r\n"
      "a=rtpmap:96 H264/90000\r\n";
  // A null optional leaves the answer with no audio section, and the table then expects
  // ReadRemoteAudio to leave its input unchanged.
  if (audio) sdp += *audio;
  return sdp;
}

TEST(ReadRemoteAudio, Table) {
  // One row per answer shape: the rate and channel count expected afterwards, and the exact what()
  // text when the reading must throw.
  const struct {
    std::string name;
    std::optional<std::string> audio;
    std::uint32_t rate;
    std::uint32_t channels;
    std::string error;  // what() of the error expected, else empty
  } rows[] = {
      {"our answer", "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:audio\r\na=rtpmap:97 mpeg4-generic/48000/2\r\n", 48000,
       2, ""},
      {"no channel count", "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:audio\r\na=rtpmap:97 mpeg4-generic/44100\r\n",
       44100, 1, ""},
      {"leading digits count", "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:audio\r\na=rtpmap:97 x/16000/6ch\r\n", 16000,
       6, ""},
      {"first payload type with an rtpmap",
       "m=audio 9 UDP/TLS/RTP/SAVPF 0 97\r\na=mid:audio\r\na=rtpmap:97 opus/48000/2\r\n", 48000, 2, ""},
      {"largest count", "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:audio\r\na=rtpmap:97 x/8000/4294967295\r\n", 8000,
       4294967295u, ""},
      {"no digit", "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:audio\r\na=rtpmap:97 x/8000/abc\r\n", 8000, 7,
       "invalid stoul argument"},
      {"a sign is no digit", "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:audio\r\na=rtpmap:97 x/8000/-1\r\n", 8000, 7,
       "invalid stoul argument"},
      {"too large", "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:audio\r\na=rtpmap:97 x/8000/4294967296\r\n", 8000, 7,
       "stoul argument out of range"},
      {"no audio section", std::nullopt, 11, 7, ""},
      {"Chromium's rejected audio", "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\n", 11, 7, ""},
  };
  for (const auto& row : rows) {
    const rtc::Description description(AnswerWithAudio(row.audio), rtc::Description::Type::Answer);
    // Every row starts from 11 Hz and 7 channels, values no row parses to, so a row that expects
    // 11 and 7 shows nothing was written. The error rows expect the rate read (8000) but the
    // channels still 7, so the rate is stored before the channel count is parsed.
    RemoteAudio audio{11, 7};
    if (row.error.empty()) {
      ReadRemoteAudio(description, audio);
    } else {
      // On an error row the call must throw; the message is compared as exact text, so these rows
      // depend on the conversion's own wording.
      try {
        ReadRemoteAudio(description, audio);
        ADD_FAILURE() << row.name << ": no error";
      } catch (const std::exception& error) {
        EXPECT_EQ(error.what(), row.error) << row.name;
      }
    }
    // Checked after both branches, so the error rows also pin how much of audio was updated before
    // the throw.
    EXPECT_EQ(audio.rate, row.rate) << row.name;
    EXPECT_EQ(audio.channels, row.channels) << row.name;
  }
}

// The count follows the prefix "a=candidate:" with its colon: the bare attribute counts zero, and
// two prefixes back to back with no line break count two, so counting is by substring, not by
// line.
TEST(PeerLinkParts, CountCandidates) {
  EXPECT_EQ(CountCandidates(""), 0u);
  EXPECT_EQ(CountCandidates("a=candidate"), 0u);
  EXPECT_EQ(CountCandidates("a=candidate:1 1 UDP 1 198.18.0.1 1 typ host\r\na=candidate:2\r\n"), 2u);
  EXPECT_EQ(CountCandidates("a=candidate:a=candidate:"), 2u);
}

// With no audioSpecificConfig set, the fmtp ends in the fixed config shown. Once bytes are given,
// {0x12, 0x08} comes out as config=1208, two hex digits per byte in order.
TEST(PeerLinkParts, AacFmtpFallsBackToAacLcConfig) {
  TrackSetup setup;
  setup.sampleRate = 48000;
  setup.channels = 2;
  EXPECT_EQ(AacFmtp(setup),
            "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190");
  setup.audioSpecificConfig = {0x12, 0x08};
  EXPECT_TRUE(AacFmtp(setup).ends_with(";config=1208"));
}

// What the peer link logs for each ICE server.
TEST(PeerLinkParts, ServerDescriptionNeverShowsAPassword) {
  // A separate username is shown as "(as u)" and the password never appears; credentials written
  // into the URL before '@' are dropped from it, and an entry with no credentials is returned as
  // given.
  EXPECT_EQ(DescribeIceServer({"turn:198.18.0.1:3478", "u", "secret"}), "turn:198.18.0.1:3478 (as u)");
  EXPECT_EQ(DescribeIceServer({"turn:u:secret@198.18.0.1:3478", "", ""}), "turn:198.18.0.1:3478");
  EXPECT_EQ(DescribeIceServer({"stun:198.18.0.1", "", ""}), "stun:198.18.0.1");
}

// Disconnected maps to failed, not connecting, and so does a value outside the enum such as 42.
// PeerStateName gives "?" for an unknown state.
TEST(PeerLinkParts, NamesOfStatesAndCandidateTypes) {
  using State = rtc::PeerConnection::State;
  EXPECT_EQ(ToPeerState(State::New), PeerState::connecting);
  EXPECT_EQ(ToPeerState(State::Connecting), PeerState::connecting);
  EXPECT_EQ(ToPeerState(State::Connected), PeerState::connected);
  EXPECT_EQ(ToPeerState(State::Disconnected), PeerState::failed);
  EXPECT_EQ(ToPeerState(State::Failed), PeerState::failed);
  EXPECT_EQ(ToPeerState(State::Closed), PeerState::closed);
  EXPECT_EQ(ToPeerState(static_cast<State>(42)), PeerState::failed);
  EXPECT_EQ(PeerStateName(PeerState::connected), "connected");
  EXPECT_EQ(PeerStateName(static_cast<PeerState>(9)), "?");
  EXPECT_EQ(CandidateTypeName(rtc::Candidate::Type::Relayed), "relay");
  EXPECT_EQ(CandidateTypeName(rtc::Candidate::Type::ServerReflexive), "server-reflexive");
  EXPECT_EQ(CandidateTypeName(rtc::Candidate::Type::Unknown), "unknown");
}

}  // namespace
}  // namespace lomund::transport
