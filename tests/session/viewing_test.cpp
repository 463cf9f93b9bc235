// The viewing service behind the real RTSP server, with and without the test
// signal server (in-process on 127.0.0.1). Watches hold WebRTC links, so
// these run inside the test namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/log.h"
#include "lomund/session/holding_card.h"
#include "lomund/session/viewing.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/background_process.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/player_process.h"
#include "lomund/test/raw_rtsp_client.h"
#include "lomund/test/signal_harness.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/wait.h"
#include "lomund/utf.h"
#include "lomund/transport/peer_link.h"

namespace lomund::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::RunPlayer;
using test::WaitUntil;

constexpr char kSecret[] = "S3CRET0000000000000000000000SEKR";

signal_server::ServerOptions ServerWith(bool hold_joins) {
  signal_server::ServerOptions options;
  options.holdJoins = hold_joins;
  return options;
}

constexpr int kCardWidth = 1280;
constexpr int kCardHeight = 720;

// The rows of a card that hold its title, as a player's grey picture shows
// them: which pixels are lit.
std::vector<bool> TitlePixels(std::span<const std::uint8_t> luma) {
  constexpr int kTop = 374;
  constexpr int kBottom = 438;
  std::vector<bool> lit;
  for (int y = kTop; y < kBottom; ++y) {
    for (int x = 0; x < kCardWidth; ++x) lit.push_back(luma[static_cast<std::size_t>(y) * kCardWidth + x] > 120);
  }
  return lit;
}

// How well a player's picture shows a card with `title`: the share of the
// lit title pixels that the two have in common.
double TitleMatch(std::span<const std::uint8_t> luma, const std::string& title) {
  HoldingCard card(kCardWidth, kCardHeight, title, "");
  const std::vector<bool> expected = TitlePixels(card.Render(0.0));
  const std::vector<bool> got = TitlePixels(luma);
  std::size_t both = 0;
  std::size_t either = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    both += expected[i] && got[i];
    either += expected[i] || got[i];
  }
  return either == 0 ? 0.0 : static_cast<double>(both) / static_cast<double>(either);
}

// Plays `url` until the stream ends (or, with `pictures` above 0, until
// that many have come), two pictures a second in grey; the last picture,
// empty when none came, and whether the player ended by itself.
std::pair<std::vector<std::uint8_t>, bool> PlayToTheEnd(const std::string& url, int pictures = 0) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-an", "-vf", "fps=2"};
  if (pictures > 0) argv.insert(argv.end(), {"-frames:v", std::to_string(pictures)});
  argv.insert(argv.end(), {"-pix_fmt", "gray", "-f", "rawvideo", "-"});
  const auto played = RunPlayer(argv, 90s);
  constexpr std::size_t kPicture = std::size_t{kCardWidth} * kCardHeight;
  std::vector<std::uint8_t> last;
  if (played.out.size() >= kPicture) {
    const std::size_t start = played.out.size() / kPicture * kPicture - kPicture;
    last.assign(played.out.begin() + static_cast<std::ptrdiff_t>(start),
                played.out.begin() + static_cast<std::ptrdiff_t>(start + kPicture));
  }
  return {std::move(last), !played.timed_out};
}

// The log at info, read back from its file while it is being written.
class LiveLog {
 public:
  LiveLog() : previous_(CurrentLogLevel()) {
    SetLogLevel(LogLevel::Info);
    EXPECT_TRUE(OpenLogFile(Utf8ToWide(path_.string())));
  }
  ~LiveLog() { SetLogLevel(previous_); }
  LiveLog(const LiveLog&) = delete;
  LiveLog& operator=(const LiveLog&) = delete;

  std::string text() const { return test::ReadFile(path_); }
  int Count(std::string_view needle) const {
    const std::string all = text();
    int count = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++count;
    return count;
  }
  bool Contains(std::string_view needle) const { return Count(needle) > 0; }
  // The time of day of the first line that holds `needle`, from the line's
  // "HH:MM:SS.mmm" stamp.
  std::chrono::milliseconds TimeOf(std::string_view needle) const {
    const std::string all = text();
    const auto at = all.find(needle);
    if (at == std::string::npos) return {};
    const auto start = all.rfind('\n', at);
    const std::string stamp = all.substr(start == std::string::npos ? 0 : start + 1, 12);
    int hours = 0, minutes = 0, seconds = 0, millis = 0;
    std::sscanf(stamp.c_str(), "%d:%d:%d.%d", &hours, &minutes, &seconds, &millis);
    return std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(seconds) +
           std::chrono::milliseconds(millis);
  }
  // Waits until `needle` has been logged `times` times.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout, int times = 1) const {
    return WaitUntil(
        [&] {
          if (Count(needle) >= times) return true;
          std::this_thread::sleep_for(20ms);
          return false;
        },
        timeout);
  }

 private:
  const LogLevel previous_;
  test::TempDir dir_;
  const std::filesystem::path path_ = dir_.path() / "viewing.log";
};

class ViewingTest : public testing::Test {
 protected:
  void SetUp() override {
    test::RequireTestNamespace();
    rtsp_.Start(0);
  }
  void TearDown() override {
    viewing_.reset();
    rtsp_.Stop();
  }

  void MakeViewing(std::string signal_url, bool card = true) {
    ViewingConfig config;
    config.signalUrl = std::move(signal_url);
    config.holdingCard = card;
    viewing_ = std::make_unique<Viewing>(&registry_, std::move(config));
  }

  // Ensure waits only 120 ms for the holding clip; a watch made before the
  // clip is built plays no card. Waits until a watch gets the card.
  void WaitForCard() {
    ASSERT_TRUE(WaitUntil(
        [&] {
          viewing_->Ensure("CARDCHECK000");
          const auto stream = registry_.Find("CARDCHECK000");
          const bool card = stream && !stream->GetParameterSets().empty();
          viewing_->StopAll();
          if (!card) std::this_thread::sleep_for(200ms);
          return card;
        },
        120s));
  }

  std::string Url(const std::string& token, const std::string& scheme = "rtsp") const {
    return scheme + "://127.0.0.1:" + std::to_string(rtsp_.port()) + "/s/" + token;
  }

  // A DESCRIBE on a raw socket: the answer and how long it took.
  std::pair<std::optional<test::RtspResponse>, Clock::duration> Describe(const std::string& token) {
    test::RawRtspClient client(rtsp_.port());
    const auto start = Clock::now();
    auto response = client.Request("DESCRIBE", Url(token), 1, "Accept: application/sdp\r\n");
    return {std::move(response), Clock::now() - start};
  }

  // Polls as the application does, every 100 ms, on a thread of its own
  // until the returned guard goes.
  std::shared_ptr<void> KeepPolling() {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto poller = std::make_shared<std::thread>([this, stop] {
      while (!*stop) {
        viewing_->Poll();
        std::this_thread::sleep_for(100ms);
      }
    });
    return std::shared_ptr<void>(nullptr, [stop, poller](void*) {
      *stop = true;
      poller->join();
    });
  }

  bool PollUntilGone() {
    return WaitUntil(
        [&] {
          viewing_->Poll();
          return viewing_->Count() == 0;
        },
        10s);
  }

  daemon::StreamRegistry registry_;
  daemon::RtspServer rtsp_{[this](const std::string& path) { return registry_.Find(daemon::StreamKeyFromUrl(path)); }};
  std::unique_ptr<Viewing> viewing_;
};

TEST_F(ViewingTest, WithoutSignalUrlPlayersSeeTheCard) {
  MakeViewing("");
  WaitForCard();
  test::LogCapture log(LogLevel::Info);
  viewing_->Ensure("CODE00000001");
  EXPECT_TRUE(log.Contains("token=CODE00000001 no signal url"));
  const auto stream = registry_.Find("CODE00000001");
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->IsReady());

  const auto streams =
      RunPlayer({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "compact", Url("CODE00000001")});
  ASSERT_EQ(streams.exit_code, 0) << streams.err;
  for (const char* expected : {"codec_name=h264", "width=1280", "height=720", "codec_name=aac", "sample_rate=48000",
                               "channels=2"}) {
    EXPECT_NE(streams.out.find(expected), std::string::npos) << expected << " in " << streams.out;
  }

  const std::filesystem::path png = std::filesystem::absolute("viewing_card.png");
  std::filesystem::remove(png);
  const auto grab = RunPlayer({"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", Url("CODE00000001"),
                               "-frames:v", "1", "-y", png.string()});
  ASSERT_EQ(grab.exit_code, 0) << grab.err;
  ASSERT_TRUE(std::filesystem::exists(png));
  const auto picture = RunPlayer({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "compact",
                                  png.string()});
  EXPECT_NE(picture.out.find("width=1280|height=720"), std::string::npos) << picture.out;
  std::cout << "card frame: " << png << "\n";
}

TEST_F(ViewingTest, ClipStillBuildingGivesNoCard) {
  test::LogCapture log(LogLevel::Debug);
  MakeViewing("");
  // Ensure gives up on the clip after its short wait rather than waiting
  // for the build (seconds); the bound is loose so a busy machine passes.
  const auto start = Clock::now();
  viewing_->Ensure("CODE00000008");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(log.Contains("card not ready"));
  const auto stream = registry_.Find("CODE00000008");
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->GetParameterSets().empty());
  const auto [response, took] = Describe("CODE00000008");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 503);
}

TEST_F(ViewingTest, EmptyOwnAndRepeatedCodesMakeNoWatch) {
  MakeViewing("", false);
  auto own = std::make_shared<daemon::MediaStream>("own share", 30, 6000);
  registry_.Publish("OWNSHARE0001", own);
  viewing_->Ensure("");
  EXPECT_EQ(viewing_->Count(), 0u);
  viewing_->Ensure("OWNSHARE0001");
  EXPECT_EQ(viewing_->Count(), 0u);
  EXPECT_EQ(registry_.Find("OWNSHARE0001"), own);
  viewing_->Ensure("CODE00000002");
  EXPECT_EQ(viewing_->Count(), 1u);
  const auto first = registry_.Find("CODE00000002");
  viewing_->Ensure("CODE00000002");
  EXPECT_EQ(viewing_->Count(), 1u);
  EXPECT_EQ(registry_.Find("CODE00000002"), first);
}

TEST_F(ViewingTest, PollEndsAWatchItsLastPlayerLeft) {
  ViewingConfig config;
  config.holdingCard = false;
  config.idleGraceSeconds = 1;
  viewing_ = std::make_unique<Viewing>(&registry_, config);
  viewing_->Ensure("CODE00000009");
  const auto stream = registry_.Find("CODE00000009");
  ASSERT_TRUE(stream);
  stream->SetParameterSets(std::vector<std::uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80});
  test::LogCapture log(LogLevel::Info);
  // A player that sets up and plays, polled while it holds the stream.
  {
    test::RawRtspClient player(rtsp_.port());
    ASSERT_EQ(player.Request("DESCRIBE", Url("CODE00000009"), 1)->status(), 200);
    const auto setup = player.Request("SETUP", Url("CODE00000009") + "/trackID=0", 2,
                                      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_TRUE(setup);
    ASSERT_EQ(setup->status(), 200);
    ASSERT_EQ(player.Request("PLAY", Url("CODE00000009"), 3, "Session: " + setup->header("session") + "\r\n")->status(),
              200);
    ASSERT_TRUE(WaitUntil([&] { return stream->frames.SubscriberCount() > 0; }, 5s));
    viewing_->Poll();
  }
  ASSERT_TRUE(WaitUntil([&] { return stream->frames.SubscriberCount() == 0; }, 5s));
  const auto gone = Clock::now();
  viewing_->Poll();  // the first idle poll starts the grace
  EXPECT_EQ(viewing_->Count(), 1u);
  ASSERT_TRUE(PollUntilGone());
  EXPECT_GE(Clock::now() - gone, 1s);
  EXPECT_FALSE(registry_.Find("CODE00000009"));
  EXPECT_TRUE(log.Contains("token=CODE00000009 no players, dropping"));
  EXPECT_TRUE(log.Contains("token=CODE00000009 stopped"));
}

TEST_F(ViewingTest, StopAllWithdrawsEveryWatch) {
  MakeViewing("", false);
  viewing_->Ensure("CODE00000003");
  viewing_->Ensure("CODE00000004");
  ASSERT_EQ(viewing_->Count(), 2u);
  const auto stream = registry_.Find("CODE00000003");
  viewing_->StopAll();
  EXPECT_EQ(viewing_->Count(), 0u);
  EXPECT_FALSE(registry_.Find("CODE00000003"));
  EXPECT_FALSE(registry_.Find("CODE00000004"));
  // The stream outlives its watch; a late keyframe request reaches nothing.
  stream->RequestKeyframe();
}

// A sharer sends what it likes: here pictures of 4 MiB, which a watch must
// not pile up in its history or in a player's queue beyond 64 MiB. Honest
// pictures keep the whole history.
TEST_F(ViewingTest, AWatchHoldsAtMost64MiBOfPictures) {
  constexpr std::uint64_t kBound = std::uint64_t{64} << 20;
  struct Case {
    std::size_t unit_bytes;
    std::uint64_t primed;  // frames a new player is primed with
  };
  const Case cases[] = {{std::size_t{4} << 20, 10}, {100'000, 120}};
  MakeViewing("", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit_bytes);
    viewing_->Ensure("CODE0000000B");
    const auto stream = registry_.Find("CODE0000000B");
    ASSERT_TRUE(stream);
    const auto lagging = stream->frames.Subscribe(1000, 0);  // a player that reads nothing
    for (int n = 0; n < 150; ++n) {
      auto frame = std::make_shared<encode::EncodedFrame>();
      frame->data.assign(c.unit_bytes, static_cast<std::uint8_t>(n));
      frame->pts = n * 333'333;
      frame->keyframe = n % 10 == 0;
      stream->frames.Publish(std::move(frame));
    }
    const auto late = stream->frames.Subscribe(8, 1000);  // primed with all the history offers
    std::uint64_t primed_bytes = 0;
    for (std::uint64_t k = 0; k < late->PrimedCount(); ++k) {
      const auto frame = late->PopFor(0);
      ASSERT_NE(frame, nullptr);
      if (k == 0) {
        EXPECT_TRUE(frame->keyframe);
      }
      primed_bytes += frame->data.size();
    }
    EXPECT_EQ(late->PrimedCount(), c.primed);
    EXPECT_LE(primed_bytes, kBound);

    std::uint64_t queued_bytes = 0;
    bool first = true;
    while (const auto frame = lagging->PopFor(0)) {
      if (first) {
        EXPECT_TRUE(frame->keyframe);
      }
      first = false;
      queued_bytes += frame->data.size();
    }
    EXPECT_LE(queued_bytes, kBound);
    EXPECT_GT(queued_bytes, 0u);
    viewing_->StopAll();
  }
}

// Real answering links; the first one is made only once the test opens the
// gate, so a watch can be held half built.
class GatedAnswerers {
 public:
  Viewing::AnswererFactory Factory() {
    return [this](const transport::PeerConfig& config) {
      {
        std::unique_lock lock(mutex_);
        const int call = ++calls_;
        changed_.notify_all();
        if (call == 1) changed_.wait(lock, [&] { return open_; });
      }
      return transport::CreateAnswerer(config);
    };
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForCalls(int calls, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_ >= calls; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool open_ = false;
};

// The local socket and the TCP form of the pipe each ask for a pasted link,
// so two calls for one code can meet while its watch is being made.
TEST_F(ViewingTest, ConcurrentEnsuresOfOneCodeMakeOneWatch) {
  GatedAnswerers answerers;
  ViewingConfig config;
  config.holdingCard = false;
  viewing_ = std::make_unique<Viewing>(&registry_, config, answerers.Factory());

  std::thread first([&] { viewing_->Ensure("CODE0000000A"); });
  ASSERT_TRUE(answerers.WaitForCalls(1, 30s));
  std::atomic<bool> second_returned{false};
  std::thread second([&] {
    viewing_->Ensure("CODE0000000A");
    second_returned = true;
  });
  // A second watch would be made now, while the first is held.
  const bool second_link = answerers.WaitForCalls(2, 2s);
  EXPECT_FALSE(second_returned) << "answered before the code's stream was there";
  answerers.Open();
  first.join();
  second.join();

  EXPECT_FALSE(second_link);
  EXPECT_EQ(answerers.calls(), 1);
  EXPECT_EQ(viewing_->Count(), 1u);
  const auto stream = registry_.Find("CODE0000000A");
  ASSERT_TRUE(stream);
  const auto player = stream->frames.Subscribe(8, 0);
  viewing_->StopAll();
  EXPECT_TRUE(player->IsClosed());
  EXPECT_FALSE(registry_.Find("CODE0000000A"));
}

// Ending a watch closes its own stream only, never one that took its code.
TEST_F(ViewingTest, EndedWatchLeavesAStreamThatTookItsCodeServed) {
  MakeViewing("", false);
  viewing_->Ensure("CODE0000000B");
  const auto watched = registry_.Find("CODE0000000B");
  ASSERT_TRUE(watched);
  const auto watched_player = watched->frames.Subscribe(8, 0);
  const auto successor = std::make_shared<daemon::MediaStream>("watching CODE0000000B", 30, 25000);
  const auto successor_player = successor->frames.Subscribe(8, 0);
  registry_.Publish("CODE0000000B", successor);

  viewing_->StopAll();
  EXPECT_TRUE(watched_player->IsClosed());
  EXPECT_FALSE(successor_player->IsClosed());
  EXPECT_EQ(registry_.Find("CODE0000000B"), successor);
}

class ViewingSignalTest : public ViewingTest {
 protected:
  // A sharer's signal connection: registers the token with a media description.
  std::unique_ptr<test::RawSignalSocket> Host(const std::string& token, const json& media) {
    auto host = std::make_unique<test::RawSignalSocket>();
    EXPECT_TRUE(host->Open(server_->SignalUrl()));
    host->Send({{"type", "host"}, {"token", token}, {"secret", kSecret}, {"media", media}});
    EXPECT_TRUE(host->NextOfType("hosting"));
    return host;
  }

  std::unique_ptr<signal_server::Server> server_ = std::make_unique<signal_server::Server>(ServerWith(false));
};

TEST_F(ViewingSignalTest, JoinedMediaAnswersDescribeWithTheSharersAudio) {
  MakeViewing(server_->SignalUrl());
  WaitForCard();
  const auto host = Host("CODE00000005", {{"width", 1920}, {"height", 1080}, {"fps", 60}, {"videoKbps", 8000},
                                          {"sampleRate", 44100}, {"channels", 1}, {"audioKbps", 96}});
  test::LogCapture log(LogLevel::Info);
  viewing_->Ensure("CODE00000005");
  const auto [response, took] = Describe("CODE00000005");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  EXPECT_FALSE(log.Contains("describe timeout")) << "DESCRIBE waited for its time-out";
  EXPECT_NE(response->body.find("a=rtpmap:97 mpeg4-generic/44100/1"), std::string::npos) << response->body;
  const auto stream = registry_.Find("CODE00000005");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->fps(), 60u);
  EXPECT_EQ(stream->video_kbps(), 8000u);
  const auto audio = stream->GetAudioConfig();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->kbps, 96u);
  EXPECT_EQ(audio->audio_specific_config, media::MakeAacLcAudioSpecificConfig(44100, 1));
  std::this_thread::sleep_for(500ms);  // the media line follows the ready mark
  EXPECT_TRUE(log.Contains("token=CODE00000005 media=1920x1080@60 audio=44100/1"));
  EXPECT_TRUE(log.Contains("token=CODE00000005 fetching"));
}

TEST_F(ViewingSignalTest, RefusedJoinReleasesDescribeAndEndsTheWatch) {
  MakeViewing(server_->SignalUrl());
  WaitForCard();
  LiveLog log;
  viewing_->Ensure("NOSHARE00001");
  const auto stream = registry_.Find("NOSHARE00001");
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->WaitReady(5000)) << "the refusal did not release DESCRIBE";
  const auto [response, took] = Describe("NOSHARE00001");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  // The stream was ready before DESCRIBE came, so it answered at once.
  EXPECT_FALSE(log.Contains("describe timeout")) << log.text();
  // The card that says why plays for a few seconds before the watch ends.
  ASSERT_TRUE(WaitUntil(
      [&] {
        viewing_->Poll();
        std::this_thread::sleep_for(100ms);
        return log.Contains("token=NOSHARE00001 stopped");
      },
      60s));
  EXPECT_EQ(viewing_->Count(), 0u);
  EXPECT_FALSE(registry_.Find("NOSHARE00001"));
  EXPECT_TRUE(log.Contains("token=NOSHARE00001 refused: no such share"));
  EXPECT_TRUE(log.Contains("token=NOSHARE00001 card \"This link is no longer valid\""));
  EXPECT_TRUE(log.Contains("token=NOSHARE00001 stopped"));
}

// Each way a watch can end shows its own card, in the stream, for a few
// seconds; then the stream ends.
TEST_F(ViewingSignalTest, AWatchThatEndsShowsWhyBeforeItsStreamEnds) {
  MakeViewing(server_->SignalUrl());
  WaitForCard();
  auto refusing = Host("CODE00000011", {{"fps", 30}});
  auto leaving = Host("CODE00000012", {{"fps", 30}});
  LiveLog log;
  const auto polling = KeepPolling();
  viewing_->Ensure("CODE00000011");
  viewing_->Ensure("CODE00000012");
  viewing_->Ensure("NOSHARE00002");
  const auto peer = refusing->NextOfType("peer");
  ASSERT_TRUE(peer);
  refusing->Send({{"type", "deny"}, {"peer", (*peer)["peer"]}});
  ASSERT_TRUE(leaving->NextOfType("peer"));
  leaving.reset();  // the share ends once the server's grace has run out

  const std::vector<std::pair<std::string, std::string>> rows = {
      {"CODE00000011", "The person sharing said no"},
      {"CODE00000012", "This share has ended"},
      {"NOSHARE00002", "This link is no longer valid"},
  };
  for (const auto& [token, title] : rows) {
    SCOPED_TRACE(token);
    const std::string card = "token=" + token + " card \"" + title + "\"";
    const std::string stopped = "token=" + token + " stopped";
    ASSERT_TRUE(log.WaitFor(stopped, 180s)) << log.text();
    ASSERT_TRUE(log.Contains(card)) << log.text();
    auto shown = log.TimeOf(stopped) - log.TimeOf(card);
    if (shown < 0s) shown += 24h;  // over midnight
    EXPECT_GE(shown, 4s) << "the card did not stay a few seconds";
  }
  EXPECT_EQ(viewing_->Count(), 0u);
}

// A code no share can have needs no signal server: the player gets the card
// that says the link is no longer valid, and then the stream ends.
TEST_F(ViewingSignalTest, ALinkThatCannotBeAShareCodeSaysItIsNoLongerValid) {
  MakeViewing(server_->SignalUrl());
  WaitForCard();
  const auto polling = KeepPolling();
  // Once the cards that end a watch are built, such a link shows its card
  // at once.
  LiveLog log;
  viewing_->Ensure("BROKEN-LINK");
  ASSERT_TRUE(log.WaitFor("token=BROKEN-LINK card \"This link is no longer valid\"", 60s)) << log.text();
  ASSERT_TRUE(WaitUntil([&] { return !registry_.Find("BROKEN-LINK"); }, 30s));

  for (const std::string token : {"UUUUUUUUUUUU", "ABC", "ABCDEFGH23456"}) {
    SCOPED_TRACE(token);
    viewing_->Ensure(token);
    EXPECT_TRUE(log.Contains("token=" + token + " card \"This link is no longer valid\""));
    ASSERT_TRUE(registry_.Find(token));
    const auto [picture, ended] = PlayToTheEnd(Url(token));
    EXPECT_TRUE(ended) << "the stream did not end";
    ASSERT_FALSE(picture.empty()) << "the player got no picture";
    const double invalid = TitleMatch(picture, "This link is no longer valid");
    EXPECT_GT(invalid, 0.5);
    EXPECT_GT(invalid, TitleMatch(picture, "Waiting to be let in") + 0.2);
  }
  // The card check before the test is a code a share can have: on a busy
  // machine its watch may have joined before it was stopped.
  for (const auto& connection : server_->Connections()) {
    if (connection.token == "CARDCHECK000") continue;
    EXPECT_EQ(connection.role, signal_server::Role::none) << connection.token << " asked the signal server";
  }
}

// While the viewer's own signal server cannot be reached, the card says the
// sharer cannot be reached yet; once it answers, the card waits again.
TEST_F(ViewingTest, WhileTheSignalServerCannotBeReachedTheCardSaysSo) {
  const std::uint16_t port = test::FreePort("127.0.0.1");
  ViewingConfig config;
  config.signalUrl = "ws://127.0.0.1:" + std::to_string(port) + "/signal";
  config.holdingCard = true;
  // The watch outlives its player while the server comes up, however long
  // the reconnect back-off has grown on a busy machine.
  config.idleGraceSeconds = 300;
  viewing_ = std::make_unique<Viewing>(&registry_, std::move(config));
  WaitForCard();
  LiveLog log;
  const auto polling = KeepPolling();
  viewing_->Ensure("CODE00000013");
  ASSERT_TRUE(log.WaitFor("token=CODE00000013 card \"Can't reach the sharer yet\"", 60s)) << log.text();
  const auto [picture, ended] = PlayToTheEnd(Url("CODE00000013"), 4);
  ASSERT_FALSE(picture.empty()) << "the player got no picture";
  const double unreachable = TitleMatch(picture, "Can't reach the sharer yet");
  EXPECT_GT(unreachable, 0.5);
  EXPECT_GT(unreachable, TitleMatch(picture, "Waiting to be let in") + 0.2);

  signal_server::ServerOptions options = ServerWith(true);
  options.port = port;
  signal_server::Server server(options);
  ASSERT_TRUE(log.WaitFor("token=CODE00000013 card \"Waiting to be let in\"", 60s, 2)) << log.text();
  EXPECT_EQ(viewing_->Count(), 1u);
}

TEST_F(ViewingSignalTest, UnusableAudioKeepsTheDefaultConfiguration) {
  MakeViewing(server_->SignalUrl(), false);
  const auto host = Host("CODE00000006", {{"width", 1280}, {"height", 720}, {"fps", 30}, {"videoKbps", 6000},
                                          {"sampleRate", 22000}, {"channels", 2}, {"audioKbps", 128}});
  test::LogCapture log(LogLevel::Info);
  viewing_->Ensure("CODE00000006");
  const auto stream = registry_.Find("CODE00000006");
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->WaitReady(5000));
  const auto audio = stream->GetAudioConfig();
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->sample_rate, 48000u);
  EXPECT_EQ(audio->channels, 2u);
  EXPECT_EQ(audio->audio_specific_config, media::MakeAacLcAudioSpecificConfig(48000, 2));
  EXPECT_EQ(stream->video_kbps(), 6000u);
  std::this_thread::sleep_for(500ms);  // the media line follows the ready mark
  EXPECT_TRUE(log.Contains("token=CODE00000006 media=1280x720@30 audio=22000/2"));
  EXPECT_TRUE(log.Contains("token=CODE00000006 media audio=22000/2 not usable: "));
  EXPECT_EQ(viewing_->Count(), 1u);
}

// A real offering link whose offer carries the sharer's AudioSpecificConfig.
test::OfferingLink MakeSharerLink() {
  transport::TrackSetup setup = test::DefaultTrackSetup();
  setup.audioSpecificConfig = media::MakeAacLcAudioSpecificConfig(48000, 2);
  return test::MakeOfferingLink(setup);
}

TEST_F(ViewingSignalTest, SecondOfferAfterSignalReconnectEndsTheWatchCleanly) {
  server_.reset();
  server_ = std::make_unique<signal_server::Server>(ServerWith(true));
  MakeViewing(server_->SignalUrl(), false);
  // The sharer advertises 44100/1 yet offers 48000/2: logged, still answered.
  auto host = Host("CODE00000007", {{"fps", 30}, {"sampleRate", 44100}, {"channels", 1}});
  test::LogCapture log(LogLevel::Info);
  viewing_->Ensure("CODE00000007");
  const auto peer = host->NextOfType("peer");
  ASSERT_TRUE(peer);
  const test::OfferingLink offerer = MakeSharerLink();
  const std::string& offer = offerer.offer;
  ASSERT_FALSE(offer.empty());
  host->Send({{"type", "offer"}, {"peer", (*peer)["peer"]}, {"sdp", offer}});
  ASSERT_TRUE(host->NextOfType("answer", 20s)) << "the watch did not answer the first offer";
  viewing_->Poll();
  EXPECT_EQ(viewing_->Count(), 1u);

  // Both sockets drop; the sharer comes back and the viewer joins again under a new peer id.
  server_->DropAll();
  host = Host("CODE00000007", {{"fps", 30}, {"sampleRate", 48000}, {"channels", 2}});
  const auto rejoined = host->NextOfType("peer", 20s);
  ASSERT_TRUE(rejoined);
  EXPECT_NE((*rejoined)["peer"], (*peer)["peer"]);
  host->Send({{"type", "offer"}, {"peer", (*rejoined)["peer"]}, {"sdp", offer}});
  ASSERT_TRUE(PollUntilGone());
  EXPECT_FALSE(registry_.Find("CODE00000007"));
  EXPECT_TRUE(log.Contains("token=CODE00000007 offer audio=48000/2 advertised=44100/1 mismatch"));
  EXPECT_TRUE(log.Contains("CODE00000007 sent an offer we could not apply: "));
  EXPECT_TRUE(log.Contains("token=CODE00000007 stopped"));
  offerer.link->Close();
}

// Without a card nothing can play before the sharer lets the viewer in, so
// the wait for that does not count as a watch nobody opened.
TEST_F(ViewingSignalTest, AWatchWaitingToBeLetInIsNotIdle) {
  ViewingConfig config;
  config.signalUrl = server_->SignalUrl();
  config.holdingCard = false;
  config.unopenedGraceSeconds = 1;
  viewing_ = std::make_unique<Viewing>(&registry_, config);
  const auto host = Host("CODE00000010", {{"fps", 30}});
  test::LogCapture log(LogLevel::Info);
  viewing_->Ensure("CODE00000010");
  const auto peer = host->NextOfType("peer");
  ASSERT_TRUE(peer);
  const auto asked = Clock::now();
  while (Clock::now() - asked < 3s) {
    viewing_->Poll();
    ASSERT_EQ(viewing_->Count(), 1u) << "ended while waiting to be let in";
    std::this_thread::sleep_for(100ms);
  }

  const test::OfferingLink offerer = MakeSharerLink();
  host->Send({{"type", "offer"}, {"peer", (*peer)["peer"]}, {"sdp", offerer.offer}});
  ASSERT_TRUE(host->NextOfType("answer", 20s));
  const auto let_in = Clock::now();
  ASSERT_TRUE(PollUntilGone()) << "a watch let in that nobody opens stays";
  EXPECT_GE(Clock::now() - let_in, 1s);
  EXPECT_TRUE(log.Contains("token=CODE00000010 no players, dropping"));
  offerer.link->Close();
}

}  // namespace
}  // namespace lomund::session
