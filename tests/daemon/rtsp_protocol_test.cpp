// RTSP requests, responses, session descriptions, RTCP packets and RTP time,
// without a socket.
#include <gtest/gtest.h>

#include "rtsp_clock.h"
#include "rtsp_request.h"
#include "rtsp_rtcp.h"
#include "rtsp_sdp.h"

namespace lomund::daemon {
namespace {

// Each case is fed to ParseRtspRequest as one whole request; an invalid one must also leave every
// other field at its empty value, with -1 for the track.
TEST(RtspRequestParse, Cases) {
  struct Case {
    std::string text;
    bool valid;
    std::string method;
    std::string uri;
    int cseq;
    std::string transport;
    int track;
    std::uint64_t content_length;
  };
  // A header name matches in any case and its value is trimmed of spaces and tabs, as the SETUP
  // case shows, where the track is also read from trackID= in the URI.
  const std::vector<Case> cases = {
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", true, "OPTIONS", "*", 1, "", -1, 0},
      {"options * RTSP/1.0\r\nCSeq: 2\r\n\r\n", true, "options", "*", 2, "", -1, 0},
      {"OPTIONS *\r\n\r\n", false, "", "", 0, "", -1, 0},
      {"OPTIONS \r\n\r\n", false, "", "", 0, "", -1, 0},
      {"\r\n\r\n", false, "", "", 0, "", -1, 0},
      {"x", false, "", "", 0, "", -1, 0},
      {"SETUP rtsp://h/s/A/trackID=1 RTSP/1.0\r\ncSeQ: \t7 \r\nTRANSPORT:  RTP/AVP/TCP;interleaved=2-3 \r\n\r\n",
       true, "SETUP", "rtsp://h/s/A/trackID=1", 7, "RTP/AVP/TCP;interleaved=2-3", 1, 0},
      // The last of a repeated header wins; lines without ':' are skipped.
      {"PLAY u RTSP/1.0\r\nCSeq: 3\r\nno colon here\r\nCSeq: 4\r\n\r\n", true, "PLAY", "u", 4, "", -1, 0},
      // atoi-style reading: leading digits; none gives 0; out of range gives 0.
      {"PLAY u RTSP/1.0\r\nCSeq: 12abc\r\n\r\n", true, "PLAY", "u", 12, "", -1, 0},
      {"PLAY u RTSP/1.0\r\nCSeq: abc\r\n\r\n", true, "PLAY", "u", 0, "", -1, 0},
      {"PLAY u RTSP/1.0\r\nCSeq: 99999999999999999999\r\n\r\n", true, "PLAY", "u", 0, "", -1, 0},
      {"SET_PARAMETER u RTSP/1.0\r\nCSeq: 5\r\nContent-Length: 12\r\n\r\n", true, "SET_PARAMETER", "u", 5, "", -1,
       12},
      // A control character in the request line or a header value makes a
      // bad request, so that none can be echoed into a response.
      {"DESCRIBE /s/CODE/\nInjected:1 RTSP/1.0\r\nCSeq: 6\r\n\r\n", false, "", "", 0, "", -1, 0},
      {"PLAY /s/CODE\r/trackID=1 RTSP/1.0\r\nCSeq: 6\r\n\r\n", false, "", "", 0, "", -1, 0},
      {std::string("PLAY /s/CO\0DE RTSP/1.0\r\nCSeq: 6\r\n\r\n", 35), false, "", "", 0, "", -1, 0},
      {"PLAY /s/CODE\x7f RTSP/1.0\r\nCSeq: 6\r\n\r\n", false, "", "", 0, "", -1, 0},
      {"PL\tAY /s/CODE RTSP/1.0\r\nCSeq: 6\r\n\r\n", false, "", "", 0, "", -1, 0},
      {"SETUP u RTSP/1.0\r\nCSeq: 6\r\nTransport: RTP/AVP/TCP\nInjected: 1\r\n\r\n", false, "", "", 0, "", -1, 0},
      {"SETUP u RTSP/1.0\r\nCSeq: 6\r\nUser-Agent: a\x1b[2Jb\r\n\r\n", false, "", "", 0, "", -1, 0},
      // A tab is a blank inside a header line.
      {"PLAY u RTSP/1.0\r\nCSeq:\t8\r\nUser-Agent: a\tb\r\n\r\n", true, "PLAY", "u", 8, "", -1, 0},
  };
  // SCOPED_TRACE puts the request text on any failure, since the cases have no names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto request = ParseRtspRequest(c.text);
    EXPECT_EQ(request.valid, c.valid);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.uri, c.uri);
    EXPECT_EQ(request.cseq, c.cseq);
    EXPECT_EQ(request.transport, c.transport);
    EXPECT_EQ(request.track, c.track);
    EXPECT_EQ(request.content_length, c.content_length);
  }
}

TEST(RtspRequestParse, TrackIdAndInterleaved) {
  EXPECT_EQ(TrackIdFromUri("trackID=1"), 1);  // 9 characters
  EXPECT_EQ(TrackIdFromUri("trackID"), -1);    // shorter than 8
  // The match on trackID= is case-sensitive.
  EXPECT_EQ(TrackIdFromUri("rtsp://h/s/A/trackid=1"), -1);
  // Only the digits right after trackID= are read, so the '/' ends the number at 12.
  EXPECT_EQ(TrackIdFromUri("rtsp://h/s/A/trackID=12/x"), 12);
  // A number too large to hold gives -1, not a wrapped value.
  EXPECT_EQ(TrackIdFromUri("rtsp://h/s/A/trackID=99999999999"), -1);

  using Pair = std::optional<std::pair<std::uint8_t, std::uint8_t>>;
  // Both channels must be given, joined by '-', and each must fit in a byte, so 256 or an overlong
  // number gives no pair.
  EXPECT_EQ(ParseInterleaved("RTP/AVP/TCP;unicast;interleaved=0-1"), (Pair{{0, 1}}));
  EXPECT_EQ(ParseInterleaved("RTP/AVP/TCP;interleaved=254-255;ssrc=1"), (Pair{{254, 255}}));
  EXPECT_EQ(ParseInterleaved("RTP/AVP/TCP;interleaved=2-256"), Pair{});
  EXPECT_EQ(ParseInterleaved("RTP/AVP/TCP;interleaved=2"), Pair{});
  EXPECT_EQ(ParseInterleaved("interleaved"), Pair{});  // shorter than 12
  EXPECT_EQ(ParseInterleaved("RTP/AVP/TCP;interleaved=99999999999-1"), Pair{});
}

TEST(RtspRequestParse, Trim) {
  EXPECT_EQ(Trim(" \t a b\t "), "a b");
  EXPECT_EQ(Trim(" \t "), "");
}

TEST(RtspResponse, Layout) {
  // The layout is the status line, CSeq, the Server line, any extra headers as given, a blank
  // line, then the body; Content-Length appears only for a body, here 5 for "v=0\r\n".
  EXPECT_EQ(BuildRtspResponse("200 OK", 1, "Public: OPTIONS\r\n", ""),
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: lomund/0.1\r\nPublic: OPTIONS\r\n\r\n");
  EXPECT_EQ(BuildRtspResponse("200 OK", 2, "", "v=0\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nServer: lomund/0.1\r\nContent-Length: 5\r\n\r\nv=0\r\n");
}

// Every piece goes to the same reader in order, so the reader has to join a request split across
// Append calls; requests from all the calls are gathered into one vector.
std::vector<RtspRequest> Feed(RtspRequestReader& reader, const std::vector<std::string>& pieces) {
  std::vector<RtspRequest> requests;
  for (const auto& piece : pieces) {
    reader.Append(piece, requests);
  }
  return requests;
}

// An interleaved frame is '$', the channel, the length as two big-endian bytes, then that many
// filler bytes; Frame(1, 300) has the length bytes 0x01 and 0x2C.
std::string Frame(std::uint8_t channel, std::size_t length) {
  std::string frame = {'$', static_cast<char>(channel), static_cast<char>(length >> 8), static_cast<char>(length)};
  return frame + std::string(length, '\x80');
}

TEST(RtspRequestReader, CutsRequestsFramesAndBodies) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<int> cseqs;
    std::uint64_t frames;
  };
  const std::string a = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string b = "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  const std::string body = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\nContent-Length: " + std::to_string(b.size()) +
                           "\r\n\r\n";
  // In "frame split" the four-byte frame header is cut after two bytes. In the body cases the
  // Content-Length is b's size, so b is taken as the body and never becomes a request.
  const std::vector<Case> cases = {
      {"split", {a.substr(0, 5), a.substr(5, 20), a.substr(25)}, {1}, 0},
      {"two in one", {a + b}, {1, 2}, 0},
      {"frames around", {Frame(1, 40) + a + Frame(3, 0) + b + Frame(1, 300)}, {1, 2}, 3},
      {"frame split", {Frame(1, 40).substr(0, 2), Frame(1, 40).substr(2) + a}, {1}, 1},
      {"body that looks like a request", {body + b + a}, {3, 1}, 0},
      {"body split", {body + b.substr(0, 10), b.substr(10) + a}, {3, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtspRequestReader reader(1);
    const auto requests = Feed(reader, c.pieces);
    std::vector<int> cseqs;
    for (const auto& r : requests) cseqs.push_back(r.cseq);
    EXPECT_EQ(cseqs, c.cseqs);
    // buffered() must be 0 after every case: each frame, body and request is used up, with nothing
    // left over.
    EXPECT_EQ(reader.interleaved_frames(), c.frames);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(RtspRequestReader, DropsJunkBeyondTheBound) {
  RtspRequestReader reader(1);
  std::vector<RtspRequest> requests;
  // Exactly the bound of bytes without a request's end is still kept.
  reader.Append(std::string(kMaxBufferedRequestBytes, 'x'), requests);
  EXPECT_EQ(reader.buffered(), kMaxBufferedRequestBytes);
  // One byte past the bound drops everything held, and a request that follows is still read.
  reader.Append("x", requests);
  EXPECT_EQ(reader.buffered(), 0u);
  reader.Append("OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n", requests);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].cseq, 9);
}

TEST(RtspRequestReader, ABodyOfUnknownEndEndsTheReadingHoweverTheBytesArrive) {
  const std::string next = "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n";
  // Any Content-Length above 65536 or not a plain number, including an empty value, must give one
  // invalid request that keeps its CSeq 8. The reader then refuses, so neither OPTIONS after it
  // comes out.
  for (const std::string length :
       {"65537", "4294967296", "18446744073709551615", "99999999999999999999999", "-5", "12abc", "abc", ""}) {
    const std::string input =
        "SET_PARAMETER * RTSP/1.0\r\nCSeq: 8\r\nContent-Length: " + length + "\r\n\r\nsome body" + next + next;
    // The whole input at once, then pieces of 1 and of 7 bytes, check that the result does not
    // depend on where reads split it.
    for (const std::size_t piece : {input.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE("length '" + length + "' in pieces of " + std::to_string(piece));
      RtspRequestReader reader(1);
      std::vector<RtspRequest> requests;
      for (std::size_t at = 0; at < input.size(); at += piece) reader.Append(input.substr(at, piece), requests);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_FALSE(requests[0].valid);
      EXPECT_EQ(requests[0].cseq, 8);
      EXPECT_TRUE(reader.refused());
      EXPECT_EQ(reader.buffered(), 0u);
    }
  }
  // A body of the bound itself is skipped.
  RtspRequestReader reader(1);
  std::vector<RtspRequest> requests;
  // A body of exactly the bound is skipped whole, and the request after it is read with CSeq 9.
  reader.Append("SET_PARAMETER * RTSP/1.0\r\nCSeq: 8\r\nContent-Length: 65536\r\n\r\n", requests);
  reader.Append(std::string(kMaxBufferedRequestBytes, 'b') + next, requests);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].valid);
  EXPECT_EQ(requests[1].cseq, 9);
  EXPECT_FALSE(reader.refused());
}

const std::vector<std::uint8_t> kParameterSets = {0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80,
                                                   0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};

// This cuts the fmtp line for payload 96 from its start to the next CRLF, dropping the CRLF.
std::string FormatLine(const std::string& sdp) {
  const auto at = sdp.find("a=fmtp:96");
  return sdp.substr(at, sdp.find("\r\n", at) - at);
}

TEST(RtspSdp, VideoFormatLine) {
  EXPECT_EQ(FormatLine(BuildSdp(kParameterSets, 6000, std::nullopt)),
            "a=fmtp:96 packetization-mode=1; profile-level-id=64001F; sprop-parameter-sets=Z2QAH6zZ,aO48gA==");
  const std::vector<std::uint8_t> sps_only = {0, 0, 1, 0x67, 0x64, 0x00, 0x1F};
  // With no picture parameter set, sprop-parameter-sets is left out, and a start code of three
  // bytes is read like one of four.
  EXPECT_EQ(FormatLine(BuildSdp(sps_only, 1, std::nullopt)), "a=fmtp:96 packetization-mode=1; profile-level-id=64001F");
  // This sequence parameter set is too short to supply a profile-level-id, so the line falls back
  // to 42E01E while sprop-parameter-sets still lists both sets.
  const std::vector<std::uint8_t> short_sps_and_pps = {0, 0, 1, 0x67, 0x64, 0x01, 0, 0, 1, 0x68, 0xEE};
  EXPECT_EQ(FormatLine(BuildSdp(short_sps_and_pps, 1, std::nullopt)),
            "a=fmtp:96 packetization-mode=1; profile-level-id=42E01E; sprop-parameter-sets=Z2QB,aO4=");
}

TEST(RtspSdp, WholeDescription) {
  // The video part alone: a control of '*' for the session and trackID=0 for the track, and the
  // second argument written as b=AS.
  EXPECT_EQ(BuildSdp(kParameterSets, 6000, std::nullopt),
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=lomund\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=range:npt=now-\r\n"
            "a=control:*\r\nm=video 0 RTP/AVP 96\r\nb=AS:6000\r\na=fmtp:96 packetization-mode=1; "
            "profile-level-id=64001F; sprop-parameter-sets=Z2QAH6zZ,aO48gA==\r\na=rtpmap:96 H264/90000\r\n"
            "a=control:trackID=0\r\n");
  // Audio goes after the video as trackID=1 on payload 97. The third AudioConfig value shows up as
  // b=AS:128, and with no config bytes the config is built from the rate and channels.
  const auto with_audio = BuildSdp(kParameterSets, 6000, AudioConfig{48000, 2, 128, {}});
  EXPECT_TRUE(with_audio.ends_with(
      "a=control:trackID=0\r\nm=audio 0 RTP/AVP 97\r\nb=AS:128\r\n"
      "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
      "config=1190\r\na=rtpmap:97 mpeg4-generic/48000/2\r\na=control:trackID=1\r\n"))
      << with_audio;
  // Config bytes that are given are written as hex as they stand: {0x12, 0x08} gives 1208.
  EXPECT_NE(BuildSdp(kParameterSets, 1, AudioConfig{44100, 1, 96, {0x12, 0x08}}).find("config=1208\r\n"),
            std::string::npos);
  // A sample rate of 12345 makes BuildSdp throw.
  EXPECT_ANY_THROW(BuildSdp(kParameterSets, 1, AudioConfig{12345, 2, 96, {}}));
}

TEST(RtspSdp, Base64) {
  const auto encode = [](std::string_view text) {
    return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // Padding with '=' fills out the last group of four: one leftover byte gives two '=', two give
  // one.
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
}

TEST(RtspRtcp, SenderReportBytes) {
  // The length fields count 32-bit words less one: 6 makes a 28-byte report, 5 makes a 24-byte
  // SDES chunk, where the 12 name bytes are followed by two zeros to reach a word boundary.
  const std::vector<std::uint8_t> expected = {
      0x80, 200,  0,    6,    0x11, 0x22, 0x33, 0x44,  // header, SSRC
      0x83, 0xAA, 0x7E, 0x80, 0x80, 0,    0,    0,     // NTP
      0,    1,    0x5F, 0x90,                          // RTP timestamp 90000
      0,    0,    0,    10,                            // packets
      0,    0,    0x30, 0x39,                          // octets 12345
      0x81, 202,  0,    5,    0x11, 0x22, 0x33, 0x44,  // SDES header, SSRC
      1,    12,   'l',  'o',  'm',  'u',  'n',  'd',  '-', 'p', 'r', 'o', 'b', 'e', 0, 0};
  // The arguments are the SSRC, the NTP time, the RTP time and the counts of packets and octets,
  // in the order they appear in the bytes.
  EXPECT_EQ(BuildSenderReport(0x11223344, 0x83AA7E8080000000, 90000, 10, 12345), expected);

  std::vector<std::uint8_t> bye;
  AppendBye(bye, 0x11223344);
  // BYE has a single SSRC (count 1 in the first byte) and a length of 1, that is 8 bytes.
  EXPECT_EQ(bye, (std::vector<std::uint8_t>{0x81, 203, 0, 1, 0x11, 0x22, 0x33, 0x44}));
}

TEST(RtspRtcp, NtpTime) {
  // Time 0 gives whole seconds only, with a zero fraction; 5,000,000 ticks is half a second, so
  // the fraction is 2^31.
  EXPECT_EQ(ToNtpTime(0), 0x83AA7E8000000000u);
  EXPECT_EQ(ToNtpTime(5'000'000), 0x83AA7E8080000000u);
  // 32,500,000 ticks is 3.25 s: the seconds go up by 3 and the fraction is a quarter of 2^32.
  EXPECT_EQ(ToNtpTime(10'000'000 * 3 + 2'500'000) >> 32, 0x83AA7E80u + 3);
  EXPECT_EQ(ToNtpTime(10'000'000 * 3 + 2'500'000) & 0xFFFFFFFF, 0x40000000u);
}

TEST(RtspClock, RtpTimestamps) {
  // The base of 0xFFFFFF00 makes every offset below wrap modulo 2^32, and an earlier pts gives
  // base minus the ticks.
  for (const std::uint32_t base : {0u, 1234u, 0xFFFFFF00u}) {
    SCOPED_TRACE(base);
    const std::int64_t first = 987'654'321;
    EXPECT_EQ(VideoRtpTimestamp(base, first, first), base);
    // 333,333 ticks at 10 MHz are 2999.997 ticks at 90 kHz, rounded to 3000; 213,333 at 48 kHz are
    // 1023.998, rounded to 1024.
    EXPECT_EQ(VideoRtpTimestamp(base, first, first + 333'333), base + 3000u);
    EXPECT_EQ(VideoRtpTimestamp(base, first, first + 10'000'000), base + 90000u);
    EXPECT_EQ(VideoRtpTimestamp(base, first, first - 333'333), base - 3000u);
    EXPECT_EQ(AudioRtpTimestamp(base, first, first + 213'333, 48000), base + 1024u);
    EXPECT_EQ(AudioRtpTimestamp(base, first, first + 10'000'000, 44100), base + 44100u);
  }
  // Halves round away from zero: 1/180000 s is half a 90 kHz tick.
  EXPECT_EQ(VideoRtpTimestamp(0, 0, 500), 5u);
  // 55 ticks make 0.495 of a 90 kHz tick and round to 0; 56 make 0.504 and round to 1.
  EXPECT_EQ(VideoRtpTimestamp(0, 0, 55), 0u);
  EXPECT_EQ(VideoRtpTimestamp(0, 0, 56), 1u);
}

}  // namespace
}  // namespace lomund::daemon
