// The RTSP server over real sockets with a raw client: requests, answers,
// delivery, the end of a stream and the server's life cycle.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/media/rtp_packet.h"
#include "lomund/test/encoded_units.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/other_user.h"
#include "lomund/test/process.h"
#include "lomund/test/raw_rtsp_client.h"
#include "lomund/test/rtsp_fixtures.h"
#include "lomund/test/wait.h"

namespace lomund::daemon {
namespace {

using namespace std::chrono_literals;
using test::RawRtspClient;

const std::vector<std::uint8_t> kParameterSets = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9,
                                                   0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};

// A thread that has ended but was never joined keeps its stack mapped.
std::size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(maps), {}, '\n'));
}

class RtspServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = std::make_shared<MediaStream>("sharing test", 30, 2000);
    stream_->SetParameterSets(kParameterSets);
    registry_.Publish("CODE", stream_);
    server_.Start(0);
  }

  std::string Url(const std::string& code = "CODE") const {
    return "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/s/" + code;
  }

  // Publishes `count` frames (a keyframe first) and, with audio, the sound of
  // the same time.
  void PublishFrames(std::int64_t first, std::int64_t count, bool audio = false) {
    for (std::int64_t i = first; i < first + count; ++i) {
      stream_->frames.Publish(test::TestPicture(i, i % 30 == 0));
    }
    if (audio) {
      for (std::int64_t k = first * 1024 / 1000 * 15 / 16; test::TestSound(k)->pts < (first + count) * 333'333; ++k) {
        stream_->audio.Publish(test::TestSound(k));
      }
    }
  }

  // DESCRIBE, SETUP of each track, PLAY; returns the PLAY answer.
  test::RtspResponse Play(RawRtspClient& client, bool audio) {
    EXPECT_EQ(client.Request("DESCRIBE", Url(), 1)->status(), 200);
    EXPECT_EQ(client.Request("SETUP", Url() + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast\r\n")->status(), 200);
    if (audio) {
      EXPECT_EQ(client.Request("SETUP", Url() + "/trackID=1", 3, "Transport: RTP/AVP/TCP;unicast\r\n")->status(),
                200);
    }
    auto answer = client.Request("PLAY", Url(), 4);
    EXPECT_TRUE(answer);
    return answer.value_or(test::RtspResponse{});
  }

  std::shared_ptr<MediaStream> stream_;
  StreamRegistry registry_;
  RtspServer server_{[this](const std::string& path) { return registry_.Find(StreamKeyFromUrl(path)); }};
};

TEST_F(RtspServerTest, AnswersARequestTable) {
  struct Step {
    const char* name;
    std::vector<std::string> sends;
    std::vector<std::pair<int, int>> answers;  // status, CSeq
    // Between sends, so that the server takes each in a receive of its own.
    std::chrono::milliseconds pause = 50ms;
  };
  const std::string frame = std::string("$\x01\x00\x05", 4) + "abcde";
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 20\r\n\r\n";
  const std::string body = "OPTIONS * RTSP/1.0\r\nCSeq: 99\r\n\r\n";
  const std::vector<Step> steps = {
      {"lower-case method", {"options * RTSP/1.0\r\nCSeq: 2\r\n\r\n"}, {{501, 2}}},
      {"other method", {"GET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\n\r\n"}, {{501, 3}}},
      {"no second blank", {"OPTIONS *\r\n\r\n"}, {{400, 0}}},
      {"header name case", {"OPTIONS * RTSP/1.0\r\ncSeQ: 7\r\n\r\n"}, {{200, 7}}},
      {"split across sends", {"OPTIONS * RT", "SP/1.0\r\nCSeq: 8\r", "\n\r\n"}, {{200, 8}}},
      {"two in one send", {"OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 10\r\n\r\n"},
       {{200, 9}, {200, 10}}},
      {"interleaved frames around requests",
       {frame + "OPTIONS * RTSP/1.0\r\nCSeq: 11\r\n\r\n" + frame + "OPTIONS * RTSP/1.0\r\nCSeq: 12\r\n\r\n" + frame},
       {{200, 11}, {200, 12}}},
      // The junk has no end of its own: the request must arrive after the
      // server has dropped it, or the two read as one unknown method.
      {"junk beyond the bound", {std::string(65537, 'x'), options}, {{200, 20}}, 1s},
      {"a body is not a request",
       {"SET_PARAMETER * RTSP/1.0\r\nCSeq: 13\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body + options},
       {{501, 13}, {200, 20}}},
      {"UDP transport", {"SETUP " + Url() + "/trackID=0 RTSP/1.0\r\nCSeq: 14\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n"},
       {{461, 14}}},
  };
  RawRtspClient client(server_.port());
  const auto first = client.Request("OPTIONS", "*", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status_line, "RTSP/1.0 200 OK");
  EXPECT_EQ(first->cseq(), 1);
  EXPECT_EQ(first->header("server"), "lomund/0.1");
  EXPECT_EQ(first->header("public"), "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN");
  EXPECT_EQ(first->header("content-length"), "");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& piece : step.sends) {
      client.Send(piece);
      std::this_thread::sleep_for(step.pause);
    }
    for (const auto& [status, cseq] : step.answers) {
      const auto answer = client.ReadResponse();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status(), status);
      EXPECT_EQ(answer->cseq(), cseq);
    }
  }
  // The interleaved channel pair wraps after 255.
  const auto high = client.Request("SETUP", Url() + "/trackID=0", 30,
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=254-255\r\n");
  EXPECT_EQ(high->header("transport"), "RTP/AVP/TCP;unicast;interleaved=254-255");
  const auto next = client.Request("SETUP", Url() + "/trackID=0", 31, "Transport: RTP/AVP/TCP;unicast\r\n");
  EXPECT_EQ(next->header("transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(next->header("session"), "4C4D4401");
  // Nothing else was answered.
  EXPECT_FALSE(client.ReadResponse(200ms));
}

TEST_F(RtspServerTest, ControlCharactersNeverReachAResponse) {
  RawRtspClient client(server_.port());
  ASSERT_EQ(Play(client, false).status(), 200);
  const std::vector<std::string> requests = {
      "DESCRIBE " + Url() + "/\nInjected:1 RTSP/1.0\r\nCSeq: 5\r\n\r\n",
      "PLAY " + Url() + "/\nInjected:2 RTSP/1.0\r\nCSeq: 6\r\n\r\n",
      "PLAY " + Url() + "/\rInjected:3 RTSP/1.0\r\nCSeq: 7\r\n\r\n",
      "SETUP " + Url() + "/trackID=0 RTSP/1.0\r\nCSeq: 8\r\nTransport: RTP/AVP/TCP;interleaved=4-5\nInjected: 4\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    client.Send(request);
    const auto answer = client.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 400);
    const auto has_control = [](const std::string& text) {
      return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20; });
    };
    EXPECT_FALSE(has_control(answer->status_line));
    for (const auto& [name, value] : answer->headers) {
      EXPECT_FALSE(has_control(name) || has_control(value)) << name << ": " << value;
    }
  }
}

TEST_F(RtspServerTest, LoggedRequestsCarryNoUserInfo) {
  const auto with_user = [this](const std::string& code) {
    return "rtsp://viewer:hunter2secret@127.0.0.1:" + std::to_string(server_.port()) + "/s/" + code;
  };
  const auto previous = CurrentLogLevel();
  SetLogLevel(LogLevel::Debug);
  testing::internal::CaptureStderr();
  {
    RawRtspClient client(server_.port());
    EXPECT_EQ(client.Request("DESCRIBE", with_user("NOPE"), 1)->status(), 404);
    RawRtspClient late(server_.port());
    stream_->ClearReady();
    EXPECT_EQ(late.Request("DESCRIBE", with_user("CODE"), 2)->status(), 200);
  }
  server_.Stop();
  const std::string log = testing::internal::GetCapturedStderr();
  SetLogLevel(previous);
  for (const char* line : {"-> DESCRIBE rtsp://127.0.0.1:", "/s/NOPE not published", "/s/CODE describe timeout"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  }
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("viewer"), std::string::npos) << log;
}

// A body whose end the server does not know is never read as requests:
// the request is refused and the connection closed, whether the bytes come
// in one send or in many.
TEST_F(RtspServerTest, ABodyOfUnknownEndIsRefusedAndEndsTheConnection) {
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 20\r\n\r\n";
  const std::string input =
      "SET_PARAMETER * RTSP/1.0\r\nCSeq: 15\r\nContent-Length: 18446744073709551615\r\n\r\nxyz" + options;
  for (const std::size_t piece : {input.size(), std::size_t{9}}) {
    SCOPED_TRACE(piece);
    RawRtspClient client(server_.port());
    for (std::size_t at = 0; at < input.size(); at += piece) {
      // The server may have closed already: a failed send is what it does.
      const std::string bytes = input.substr(at, piece);
      (void)::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
    }
    const auto answer = client.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 400);
    EXPECT_EQ(answer->cseq(), 15);
    EXPECT_FALSE(client.ReadResponse(1s)) << "bytes after the request were answered";
    EXPECT_TRUE(client.WaitClosed(5s));
  }
}

TEST_F(RtspServerTest, TeardownIsAnsweredAndEndsTheConnection) {
  RawRtspClient client(server_.port());
  client.Send("TEARDOWN " + Url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  const auto answer = client.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->header("session"), "4C4D4401");
  EXPECT_FALSE(client.ReadResponse(1s)) << "the request after TEARDOWN was answered";
  EXPECT_TRUE(client.WaitClosed(5s));
}

TEST_F(RtspServerTest, DescribeAnswers) {
  std::atomic<int> keyframe_requests{0};
  stream_->SetKeyframeRequester([&] { ++keyframe_requests; });
  RawRtspClient client(server_.port());
  EXPECT_EQ(client.Request("DESCRIBE", Url("NOPE"), 1)->status(), 404);
  EXPECT_EQ(keyframe_requests, 0);

  // Without parameter sets there is nothing to describe yet, but the stream
  // is still asked for the keyframe that brings them.
  auto bare = std::make_shared<MediaStream>("sharing bare", 30, 2000);
  std::atomic<int> bare_requests{0};
  bare->SetKeyframeRequester([&] { ++bare_requests; });
  registry_.Publish("BARE", bare);
  RawRtspClient bare_client(server_.port());
  const auto unavailable = bare_client.Request("DESCRIBE", Url("BARE"), 2);
  EXPECT_EQ(unavailable->status(), 503);
  EXPECT_EQ(unavailable->header("retry-after"), "1");
  EXPECT_EQ(bare_requests, 1);

  stream_->ClearReady();
  const auto started = std::chrono::steady_clock::now();
  const auto late = client.Request("DESCRIBE", Url() + "/", 3);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 3s);
  EXPECT_EQ(keyframe_requests, 1);
  ASSERT_EQ(late->status(), 200);
  EXPECT_EQ(late->header("content-type"), "application/sdp");
  EXPECT_EQ(late->header("content-base"), Url() + "/");
  EXPECT_EQ(late->header("session"), "4C4D4401");
  EXPECT_TRUE(late->body.starts_with("v=0\r\n"));
  EXPECT_EQ(late->body.find("m=audio"), std::string::npos);

  // The keyframe is asked for before the wait: an encoder that answers at
  // once makes the stream ready, and DESCRIBE does not wait.
  stream_->ClearReady();
  stream_->SetKeyframeRequester([&] {
    ++keyframe_requests;
    stream_->MarkReady();
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Request("DESCRIBE", Url(), 4)->status(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(keyframe_requests, 2);
  const auto ready = client.Request("DESCRIBE", Url(), 5);
  EXPECT_EQ(ready->status(), 200);
  EXPECT_EQ(keyframe_requests, 3);
}

TEST_F(RtspServerTest, PlayDeliversPrimedFramesAndReports) {
  stream_->SetPriming(15, 500);
  stream_->SetAudioConfig({48000, 2, 128, {}});
  stream_->audio.SetHistoryLimit(200);
  PublishFrames(0, 40, true);

  RawRtspClient client(server_.port());
  const auto play = Play(client, true);
  ASSERT_EQ(play.status(), 200);
  EXPECT_EQ(play.header("range"), "npt=0.000-");
  const auto rtp_info = play.header("rtp-info");
  const auto prefix = "url=" + Url() + "/trackID=0;seq=";
  ASSERT_TRUE(rtp_info.starts_with(prefix)) << rtp_info;
  EXPECT_NE(rtp_info.find(",url=" + Url() + "/trackID=1;seq="), std::string::npos) << rtp_info;
  const auto rtptime_at = rtp_info.find("rtptime=") + 8;
  const auto base = static_cast<std::uint32_t>(std::stoul(rtp_info.substr(rtptime_at)));

  // The primed run starts at the keyframe of frame 30; its first packet
  // carries the base, and the first sender report names the same instant.
  std::optional<std::uint32_t> first_video;
  std::optional<test::SenderReportInfo> video_report;
  std::size_t audio_packets = 0;
  while (!video_report || !first_video || audio_packets == 0) {
    const auto frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    if (frame->channel == 0 && !first_video) {
      first_video = static_cast<std::uint32_t>(frame->payload[4]) << 24 | frame->payload[5] << 16 |
                    frame->payload[6] << 8 | frame->payload[7];
    } else if (frame->channel == 1) {
      video_report = test::ParseRtcp(frame->payload).report;
    } else if (frame->channel == 2) {
      ++audio_packets;
    }
  }
  EXPECT_EQ(*first_video, base);
  EXPECT_EQ(video_report->rtp_timestamp, base);

  // A second PLAY renews the subscriptions only.
  const auto again = client.Request("PLAY", Url(), 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header("rtp-info").substr(again->header("rtp-info").find("rtptime=") + 8, 5),
            rtp_info.substr(rtptime_at, 5));
  EXPECT_EQ(stream_->frames.SubscriberCount(), 1u);
  EXPECT_EQ(stream_->audio.SubscriberCount(), 1u);
  EXPECT_EQ(client.Request("TEARDOWN", Url(), 6)->status(), 200);
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_EQ(stream_->frames.SubscriberCount(), 0u);
  EXPECT_EQ(stream_->audio.SubscriberCount(), 0u);
}

// Sound in units of 21.3 ms rarely starts where the first picture does: the
// unit still playing then holds that picture's sound and is sent, with an
// RTP time just before the base, so that a player that starts each track at
// its first packet does not play the sound up to a unit early.
TEST_F(RtspServerTest, PlaySendsTheSoundStillPlayingAtTheFirstPicture) {
  stream_->SetPriming(15, 500);
  stream_->SetAudioConfig({48000, 2, 128, {}});
  stream_->audio.SetHistoryLimit(200);
  PublishFrames(1, 39, true);  // the one keyframe is frame 30, inside sound unit 46

  RawRtspClient client(server_.port());
  const auto play = Play(client, true);
  ASSERT_EQ(play.status(), 200);
  const auto rtp_info = play.header("rtp-info");
  const auto base = static_cast<std::uint32_t>(std::stoul(rtp_info.substr(rtp_info.find("rtptime=") + 8)));
  media::RtpPacket first_audio;
  for (bool found = false; !found;) {
    const auto frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    found = frame->channel == 2 && media::ParseRtpPacket(frame->payload, first_audio);
  }
  // Unit 46 starts 15,990 x 100 ns before frame 30: 896 ticks at 48 kHz.
  EXPECT_EQ(static_cast<std::int32_t>(first_audio.timestamp - base), -896);
}

// A cutter that must never be needed: the units the players were sent hold
// their payloads already.
int late_cuts = 0;
media::RtpPayloads CountLateCut(media::ByteSpan, std::size_t) {
  ++late_cuts;
  return {};
}

TEST_F(RtspServerTest, PlayersGetTheSamePayloadsCutOnceBehindTheirOwnHeaders) {
  stream_->SetPriming(15, 500);
  constexpr int kFrames = 12;
  std::vector<std::shared_ptr<const encode::EncodedFrame>> published;
  for (int i = 0; i < kFrames; ++i) {
    published.push_back(test::TestPicture(i, i == 0, 1000 + 700 * static_cast<std::size_t>(i % 4)));  // 1 to 3 packets
    stream_->frames.Publish(published.back());
  }

  // Each player's video RTP packets, up to the last unit's marker.
  std::vector<std::vector<media::Bytes>> players(2);
  std::vector<std::unique_ptr<RawRtspClient>> clients;
  for (auto& packets : players) {
    clients.push_back(std::make_unique<RawRtspClient>(server_.port()));
    ASSERT_EQ(Play(*clients.back(), false).status(), 200);
    for (int markers = 0; markers < kFrames;) {
      const auto frame = clients.back()->ReadFrame();
      ASSERT_TRUE(frame);
      if (frame->channel != 0) continue;
      packets.push_back(frame->payload);
      markers += (frame->payload[1] & 0x80) != 0;
    }
  }

  std::vector<std::vector<media::RtpPacket>> parsed(2);
  for (std::size_t p = 0; p < players.size(); ++p) {
    for (const auto& bytes : players[p]) {
      ASSERT_TRUE(media::ParseRtpPacket(bytes, parsed[p].emplace_back()));
    }
  }
  ASSERT_EQ(parsed[0].size(), parsed[1].size());
  for (std::size_t n = 0; n < parsed[0].size(); ++n) {
    EXPECT_TRUE(std::ranges::equal(parsed[0][n].payload, parsed[1][n].payload)) << "packet " << n;
    for (const auto& player : parsed) {
      EXPECT_EQ(player[n].ssrc, player[0].ssrc);
      EXPECT_EQ(player[n].sequence, static_cast<std::uint16_t>(player[0].sequence + n)) << "packet " << n;
    }
  }
  // Each player's stream has its own random SSRC (1 in 2^32 alike).
  EXPECT_NE(parsed[0][0].ssrc, parsed[1][0].ssrc);
  for (const auto& frame : published) frame->rtp.Get(frame->data, 1200, &CountLateCut);
  EXPECT_EQ(late_cuts, 0);
}

// A watch's keyframe asked for at DESCRIBE crosses the network and may come
// after the player's PLAY: PLAY waits for it, within the stream's bound, and
// starts the player at it rather than at the keyframe before.
TEST_F(RtspServerTest, PlayWaitsForTheKeyframeAskedForAtDescribe) {
  for (const bool sharer_answers : {true, false}) {
    stream_ = std::make_shared<MediaStream>("watching test", 30, 2000);
    stream_->SetParameterSets(kParameterSets);
    stream_->SetPriming(15, 500);
    stream_->SetPlayKeyframeWait(500);
    registry_.Publish("CODE", stream_);
    PublishFrames(0, 40);  // keyframes at 0 and 30; priming 15 starts at 0
    constexpr std::size_t kAskedSize = 300;
    std::promise<void> asked;
    auto once = std::make_shared<std::once_flag>();
    stream_->SetKeyframeRequester([&asked, once] { std::call_once(*once, [&] { asked.set_value(); }); });
    auto sharer = std::async(std::launch::async, [&, future = asked.get_future()] {
      if (future.wait_for(10s) != std::future_status::ready || !sharer_answers) return;
      std::this_thread::sleep_for(150ms);  // the request's way to the sharer and the keyframe's way back
      stream_->frames.Publish(test::TestPicture(40, true, kAskedSize));
    });

    RawRtspClient client(server_.port());
    ASSERT_EQ(client.Request("DESCRIBE", Url(), 1)->status(), 200);
    ASSERT_EQ(client.Request("SETUP", Url() + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast\r\n")->status(), 200);
    test::LogCapture log(LogLevel::Info);
    const auto asked_at = std::chrono::steady_clock::now();
    ASSERT_EQ(client.Request("PLAY", Url(), 3)->status(), 200) << sharer_answers;
    const auto waited = std::chrono::steady_clock::now() - asked_at;
    sharer.get();

    std::optional<test::InterleavedFrame> first;
    while (!first || first->channel != 0) {
      first = client.ReadFrame();
      ASSERT_TRUE(first) << sharer_answers;
    }
    const std::size_t first_size = first->payload.size() - 12 - 1;  // the RTP header and the NAL header
    if (sharer_answers) {
      EXPECT_EQ(first_size, kAskedSize) << "the player did not start at the keyframe asked for";
      EXPECT_EQ(log.Count("no keyframe within"), 0);
    } else {
      EXPECT_EQ(first_size, 100u) << "the player starts at the keyframe the priming rule chooses";
      EXPECT_GE(waited, 500ms);
      EXPECT_EQ(log.Count("no keyframe within 500ms, priming from the history"), 1);
    }
    EXPECT_EQ(client.Request("TEARDOWN", Url(), 4)->status(), 200);
  }
}

TEST_F(RtspServerTest, EndedStreamSaysGoodbyeOnEachTrackAndCloses) {
  for (const bool withdraw : {true, false}) {
    SCOPED_TRACE(withdraw ? "withdrawn" : "subscriptions ended");
    stream_ = std::make_shared<MediaStream>("sharing test", 30, 2000);
    stream_->SetParameterSets(kParameterSets);
    stream_->SetAudioConfig({48000, 2, 128, {}});
    registry_.Publish("CODE", stream_);
    RawRtspClient client(server_.port());
    ASSERT_EQ(Play(client, true).status(), 200);
    PublishFrames(0, 5, true);
    if (withdraw) {
      registry_.Withdraw("CODE");
    } else {
      stream_->EndSubscriptions();
    }
    const auto ended = std::chrono::steady_clock::now();
    std::map<int, int> byes;
    while (auto frame = client.ReadFrame(3s)) {
      if (frame->channel % 2 == 1 && test::ParseRtcp(frame->payload).bye) {
        ++byes[frame->channel];
      }
    }
    EXPECT_EQ(byes, (std::map<int, int>{{1, 1}, {3, 1}}));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 3s);
    EXPECT_EQ(stream_->frames.SubscriberCount(), 0u);
  }
}

TEST_F(RtspServerTest, BindConflictNamesTheError) {
  RtspServer second([](const std::string&) { return nullptr; });
  try {
    second.Start(server_.port());
    FAIL() << "Start succeeded on a port in use";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(fmt::format("rtsp: could not bind 127.0.0.1:{} (98)", server_.port())),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(second.port(), 0u);
}

TEST_F(RtspServerTest, FinishedClientThreadsAreReaped) {
  const auto serve = [this](int count) {
    for (int i = 0; i < count; ++i) {
      RawRtspClient client(server_.port());
      ASSERT_EQ(client.Request("OPTIONS", "*", i)->status(), 200);
    }
  };
  // ThreadSanitizer keeps the records of finished threads for a while and
  // maps memory for them until that quarantine is full: counted from here,
  // only threads that were never joined still add mappings.
  ASSERT_NO_FATAL_FAILURE(serve(500));
  std::this_thread::sleep_for(1s);
  const auto before = MappingCount();
  ASSERT_NO_FATAL_FAILURE(serve(1000));
  // The accept thread joins finished sessions within a turn of its loop.
  auto after = MappingCount();
  for (int i = 0; i < 50 && after > before + 50; ++i) {
    std::this_thread::sleep_for(100ms);
    after = MappingCount();
  }
  EXPECT_LE(after, before + 50);
}

TEST_F(RtspServerTest, ConnectionsBeyondTheCapAreRefused) {
  std::vector<std::unique_ptr<RawRtspClient>> clients;
  for (std::size_t i = 0; i < kMaxRtspConnections; ++i) {
    clients.push_back(std::make_unique<RawRtspClient>(server_.port()));
    ASSERT_EQ(clients.back()->Request("OPTIONS", "*", 1)->status(), 200) << i;
  }
  // Generous: 256 sessions keep a loaded machine busy.
  {
    test::LogCapture log(LogLevel::Warn);
    RawRtspClient refused(server_.port());
    EXPECT_TRUE(refused.WaitClosed(20s));
    // Each refusal is not a line of its own.
    for (int i = 0; i < 200; ++i) {
      RawRtspClient again(server_.port());
      ASSERT_TRUE(again.WaitClosed(20s)) << i;
    }
    EXPECT_GE(log.Count("refused a connection"), 1);
    EXPECT_LE(log.Count("refused a connection"), 10) << "of 201 refused connections";
  }

  // Room made by a player that leaves is given to the next.
  clients.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawRtspClient next(server_.port());
    const auto answer = next.Request("OPTIONS", "*", 2);
    served = answer && answer->status() == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
}

// Players run as the user; another user's connections are closed unanswered,
// so that they can never fill the places meant for players.
TEST_F(RtspServerTest, AnotherUsersConnectionsAreRefusedAndTheUsersOwnServed) {
  if (!test::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  test::OtherUserProcess other(test::OtherUserRole::Holder, server_.port(), static_cast<int>(kMaxRtspConnections),
                               "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_TRUE(other.WaitUntilReady(120s));
  EXPECT_EQ(other.outcomes(), std::string(kMaxRtspConnections, 'C'));
  RawRtspClient own(server_.port());
  const auto answer = own.Request("OPTIONS", "*", 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
}

// Before PLAY a connection must complete a request every 10 s; a playing
// session is never timed out for its silence.
TEST_F(RtspServerTest, SilenceBeforePlayEndsTheConnection) {
  const auto started = std::chrono::steady_clock::now();
  RawRtspClient silent(server_.port());
  RawRtspClient partial(server_.port());
  RawRtspClient answered(server_.port());
  RawRtspClient playing(server_.port());
  ASSERT_EQ(answered.Request("OPTIONS", "*", 1)->status(), 200);
  ASSERT_EQ(Play(playing, false).status(), 200);
  // Bytes that never complete a request do not keep a connection open.
  for (int i = 0; i < 4; ++i) {
    partial.Send(i == 0 ? "OPTIONS * RTSP/1.0\r\n" : "X-Filler: 1\r\n");
    std::this_thread::sleep_for(1500ms);
  }
  ASSERT_LT(std::chrono::steady_clock::now() - started, kRequestTimeout - 1s) << "the machine is too slow";
  EXPECT_FALSE(silent.WaitClosed(10ms));
  EXPECT_FALSE(partial.WaitClosed(10ms));
  EXPECT_FALSE(answered.WaitClosed(10ms));

  const auto deadline = kRequestTimeout + 6s - (std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(silent.WaitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(deadline)));
  EXPECT_TRUE(partial.WaitClosed(1s));
  EXPECT_TRUE(answered.WaitClosed(1s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kRequestTimeout);
  const auto alive = playing.Request("OPTIONS", "*", 9);
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status(), 200);
}

// A full descriptor table leaves a connection pending and the listener
// readable; the accept loop must back off rather than spin.
// The threads of this process.
std::set<std::string> Threads() {
  std::set<std::string> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(entry.path().filename().string());
  }
  return threads;
}

// The threads of this process not among `before`.
std::vector<std::string> ThreadsSince(const std::set<std::string>& before) {
  std::vector<std::string> started;
  std::ranges::set_difference(Threads(), before, std::back_inserter(started));
  return started;
}

// How often a thread has slept (given up the processor of its own accord).
std::uint64_t Sleeps(const std::string& thread) {
  std::ifstream status("/proc/self/task/" + thread + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(line.find(':') + 1));
  }
  ADD_FAILURE() << "no switch count for thread " << thread;
  return 0;
}

// The sleeps of a player's threads together: its connection's and its
// stream's delivery.
std::uint64_t Sleeps(const std::vector<std::string>& threads) {
  std::uint64_t sleeps = 0;
  for (const auto& thread : threads) sleeps += Sleeps(thread);
  return sleeps;
}

// A playing player whose stream is quiet costs its threads nothing: they
// sleep until the buses or the socket have something, or the next sender
// report or statistics line is due (about two wakes a second), where looking
// for work every few milliseconds would wake them hundreds of times.
TEST_F(RtspServerTest, APlayerIdleBetweenUnitsDoesNotWake) {
  stream_->SetPriming(15, 500);
  stream_->audio.SetHistoryLimit(200);
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "with sound" : "video only");
    if (audio) stream_->SetAudioConfig({48000, 2, 128, {}});
    PublishFrames(audio ? 40 : 0, 40, audio);
    const std::set<std::string> before = Threads();
    RawRtspClient client(server_.port());
    ASSERT_EQ(Play(client, audio).status(), 200);
    // Its connection's thread and the stream's delivery thread (which the
    // previous player's may still be, on its way out).
    const std::vector<std::string> session = ThreadsSince(before);
    ASSERT_GE(session.size(), 1u);
    ASSERT_LE(session.size(), 2u);
    // The first sender report goes out with the primed run.
    while (true) {
      const auto frame = client.ReadFrame();
      ASSERT_TRUE(frame);
      if (frame->channel == 1) break;
    }
    const std::uint64_t at_start = Sleeps(session);
    std::this_thread::sleep_for(3s);
    // Three reports, one or two statistics lines, and a wake for the rings
    // of the run's own frames.
    EXPECT_LE(Sleeps(session) - at_start, 8u);
    EXPECT_EQ(client.Request("TEARDOWN", Url(), 9)->status(), 200);
  }
}

// Sound queued just before a picture leaves with it, in the same send: so it
// reaches the player ahead of that picture (in one send the sound, drained
// first, comes first), not in a send of its own after it.
TEST_F(RtspServerTest, SoundDueWithAPictureGoesOutInItsSend) {
  stream_->SetAudioConfig({48000, 2, 128, {}});
  RawRtspClient client(server_.port());
  const auto play = Play(client, true);
  ASSERT_EQ(play.status(), 200);
  const auto rtp_info = play.header("rtp-info");
  const auto base = static_cast<std::uint32_t>(std::stoul(rtp_info.substr(rtp_info.find("rtptime=") + 8)));
  // Reads up to the last packet of a picture; the RTP times of the sound
  // that came before it.
  const auto sound_before_picture = [&] {
    std::vector<std::uint32_t> sound;
    while (const auto got = client.ReadFrame()) {
      media::RtpPacket packet;
      if (got->channel % 2 == 1 || !media::ParseRtpPacket(got->payload, packet)) continue;
      if (got->channel == 2) sound.push_back(packet.timestamp - base);
      if (got->channel == 0 && packet.marker) return sound;
    }
    ADD_FAILURE() << "no picture";
    return sound;
  };
  stream_->frames.Publish(test::TestPicture(0, true));  // the first picture sets the timeline
  sound_before_picture();
  for (std::int64_t frame = 1; frame <= 20; ++frame) {
    SCOPED_TRACE(frame);
    const std::int64_t unit = frame * 3 / 2 + 1;
    stream_->audio.Publish(test::TestSound(unit));
    stream_->frames.Publish(test::TestPicture(frame, false));
    const auto sound = sound_before_picture();
    EXPECT_NE(std::ranges::find(sound, static_cast<std::uint32_t>(unit * 1024)), sound.end())
        << "sound unit " << unit << " came after the picture";
  }
}

// Sound that comes well before the next picture is due goes out in the
// wake its ring causes: holding it for a picture that cannot come within the
// wait would cost a second wake for each unit.
TEST_F(RtspServerTest, SoundFarFromTheNextPictureCostsOneWake) {
  stream_->SetAudioConfig({48000, 2, 128, {}});
  const std::set<std::string> before = Threads();
  RawRtspClient client(server_.port());
  ASSERT_EQ(Play(client, true).status(), 200);
  const std::vector<std::string> session = ThreadsSince(before);
  ASSERT_EQ(session.size(), 2u);  // the connection's and the stream's delivery
  // Pictures at 30 fps set the pace; all that is sent fits the socket's
  // buffers unread.
  stream_->frames.Publish(test::TestPicture(0, true));
  stream_->frames.Publish(test::TestPicture(1, false));
  std::this_thread::sleep_for(33ms);
  const std::uint64_t at_start = Sleeps(session);
  constexpr std::int64_t kPictures = 30;
  for (std::int64_t frame = 2; frame < 2 + kPictures; ++frame) {
    stream_->frames.Publish(test::TestPicture(frame, false));
    std::this_thread::sleep_for(3ms);
    stream_->audio.Publish(test::TestSound(frame * 3 / 2 + 1));
    std::this_thread::sleep_for(30ms);
  }
  // One wake per picture and one per sound unit, a sender report or
  // statistics line or two; holding the sound would add one per unit.
  EXPECT_LE(Sleeps(session) - at_start, kPictures * 2 + 5);
  EXPECT_EQ(client.Request("TEARDOWN", Url(), 9)->status(), 200);
}

class RtspStalledPlayerTest : public RtspServerTest {
 protected:
  // Publishes large frames at 30 fps until stopped, so that a player that
  // does not read soon blocks the server's send.
  void StartFlood() {
    flood_ = std::async(std::launch::async, [this] {
      for (std::int64_t i = 0; flooding_; ++i) {
        stream_->frames.Publish(test::TestPicture(i, i % 30 == 0, 200'000));
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  void TearDown() override {
    flooding_ = false;
    if (flood_.valid()) flood_.get();
  }
  std::atomic<bool> flooding_{true};
  std::future<void> flood_;
};

TEST_F(RtspStalledPlayerTest, StopReturnsPromptlyWithAPlayerBlockingTheSend) {
  RawRtspClient idle(server_.port());
  ASSERT_EQ(idle.Request("OPTIONS", "*", 1)->status(), 200);
  RawRtspClient reader(server_.port());
  ASSERT_EQ(Play(reader, false).status(), 200);
  RawRtspClient stalled(server_.port());
  ASSERT_EQ(Play(stalled, false).status(), 200);
  StartFlood();
  auto reading = std::async(std::launch::async, [&] {
    while (reader.ReadFrame(2s)) {
    }
  });
  std::this_thread::sleep_for(2s);  // ~12 MB: far more than the socket buffers hold

  const auto started = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(stream_->frames.SubscriberCount(), 0u);
  reading.get();
}

// A player that stops reading is closed once a turn has waited out the send
// time-out, between two packets: reading on, it finds whole frames, a
// goodbye on the video track's RTCP channel, then the end of the stream.
TEST_F(RtspStalledPlayerTest, APlayerThatStopsReadingIsClosedBetweenPacketsWithAGoodbye) {
  test::LogCapture log(LogLevel::Info);
  RawRtspClient stalled(server_.port());
  ASSERT_EQ(Play(stalled, false).status(), 200);
  StartFlood();
  ASSERT_TRUE(test::WaitUntil([&] { return stream_->frames.SubscriberCount() == 0; }, 60s));

  std::optional<test::InterleavedFrame> last;
  std::size_t frames = 0;
  while (auto frame = stalled.ReadFrame(5s)) {
    last = std::move(frame);
    ++frames;
  }
  EXPECT_TRUE(stalled.WaitClosed(5s));
  EXPECT_EQ(stalled.buffered(), 0u) << "the stream ends inside a frame, after " << frames << " whole ones";
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->channel, 1);
  EXPECT_TRUE(test::ParseRtcp(last->payload).bye) << "no goodbye at the end";
  EXPECT_EQ(log.Count(" read too little for 5 s, closing"), 1) << log.text();
}

// A player that reads, but slower than the stream comes, is dropped to the
// next keyframe again and again; the warning says so once, not at every
// statistics line.
TEST_F(RtspStalledPlayerTest, ASlowPlayerIsWarnedAboutOnce) {
  test::LogCapture log(LogLevel::Info);
  RawRtspClient slow(server_.port());
  ASSERT_EQ(Play(slow, false).status(), 200);
  StartFlood();
  // About 1 MB/s of a 6 MB/s stream, for a little over four statistics lines.
  std::vector<char> buffer(50'000);
  const auto until = std::chrono::steady_clock::now() + 9s;
  while (std::chrono::steady_clock::now() < until && ::recv(slow.fd(), buffer.data(), buffer.size(), 0) > 0) {
    std::this_thread::sleep_for(50ms);
  }
  flooding_ = false;
  server_.Stop();

  // The lines of slow reports: frames dropped, under 20 fps.
  int slow_reports = 0;
  std::istringstream lines(log.text());
  for (std::string line; std::getline(lines, line);) {
    const auto fps_at = line.find(" delivered ");
    const auto dropped_at = line.find(" keyframes, ");
    if (fps_at == std::string::npos || dropped_at == std::string::npos) continue;
    const double fps = std::stod(line.substr(fps_at + 11));
    const long dropped = std::stol(line.substr(dropped_at + 12));
    slow_reports += fps < 20.0 && dropped > 0 ? 1 : 0;
  }
  EXPECT_GE(slow_reports, 2) << log.text();
  EXPECT_EQ(log.Count(" is only keeping up with about the keyframe rate"), 1) << log.text();
}

// A player that stops reading, and one that reads only a trickle, are both
// dropped by the send time-out once a send cannot finish within it.
TEST_F(RtspStalledPlayerTest, PlayersThatDoNotKeepUpAreDropped) {
  const struct {
    const char* name;
    std::size_t bytes_per_read;  // every 100 ms; 0: never reads
  } readers[] = {
      {"stops reading", 0},
      // Every send makes some progress, but a 200 kB frame would take 20 s.
      {"reads a trickle", 1024},
  };
  std::vector<std::unique_ptr<RawRtspClient>> players;
  for (const auto& reader : readers) {
    players.push_back(std::make_unique<RawRtspClient>(server_.port()));
    ASSERT_EQ(Play(*players.back(), false).status(), 200) << reader.name;
  }
  StartFlood();
  std::atomic<bool> reading{true};
  std::vector<std::future<void>> reading_threads;
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (readers[i].bytes_per_read == 0) continue;
    reading_threads.push_back(std::async(std::launch::async, [&, i] {
      std::vector<char> buffer(readers[i].bytes_per_read);
      while (reading && ::recv(players[i]->fd(), buffer.data(), buffer.size(), 0) > 0) {
        std::this_thread::sleep_for(100ms);
      }
    }));
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(stream_->frames.SubscriberCount(), players.size()) << "dropped before a send could time out";
  // About 11 s on a quiet machine: the socket buffers fill, then a send waits
  // out its 5 s.
  auto count = stream_->frames.SubscriberCount();
  for (int i = 0; i < 400 && count != 0; ++i) {
    std::this_thread::sleep_for(100ms);
    count = stream_->frames.SubscriberCount();
  }
  EXPECT_EQ(count, 0u);
  reading = false;
  for (const auto& player : players) ::shutdown(player->fd(), SHUT_RDWR);
  for (auto& thread : reading_threads) thread.get();
}

}  // namespace
}  // namespace lomund::daemon
