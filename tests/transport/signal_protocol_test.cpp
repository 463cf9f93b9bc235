// The signal messages as written, and Dispatch of received ones, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lomund/test/signal_harness.h"
#include "lomund/transport/signal_messages.h"
#include "signal_dispatcher.h"

namespace lomund::transport {
namespace {

using test::LogCapture;

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A dispatcher with every callback recording what it got.
struct Recorder {
  SignalDispatcher dispatcher;
  std::vector<std::string> events;
  std::optional<StreamMedia> media;
  PeerIdentity identity;

  Recorder() {
    dispatcher.OnRegistered([this] { events.push_back("registered"); });
    dispatcher.OnRefused([this](const std::string& reason) { events.push_back("refused " + reason); });
    dispatcher.OnPeer([this](const std::string& peer, const PeerIdentity& who) {
      events.push_back("peer " + peer);
      identity = who;
    });
    dispatcher.OnPeerGone([this](const std::string& peer) { events.push_back("gone " + peer); });
    dispatcher.OnAnswer(
        [this](const std::string& peer, const std::string& sdp) { events.push_back("answer " + peer + " " + sdp); });
    dispatcher.OnOffer([this](const std::string& sdp) { events.push_back("offer " + sdp); });
    dispatcher.OnMedia([this](const StreamMedia& got) {
      events.push_back("media");
      media = got;
    });
  }
  bool Dispatch(const std::string& text) {
    bool registered = false;
    dispatcher.Dispatch(text, registered);
    return registered;
  }
};

TEST(SignalProtocol, JoinedMediaWidthTable) {
  struct Case {
    const char* width;  // JSON text of the member, or null when missing
    std::uint32_t expected;
  };
  const Case cases[] = {{"1280", 1280}, {"1280.0", 0}, {"1e3", 0},       {"-1", 0},
                        {"\"1280\"", 0}, {"4294967297", 1}, {"18446744073709551616", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width ? c.width : "missing");
    Recorder recorder;
    const std::string media = c.width ? std::string(R"({"width":)") + c.width + "}" : "{}";
    EXPECT_TRUE(recorder.Dispatch(R"({"type":"joined","media":)" + media + "}"));
    ASSERT_TRUE(recorder.media.has_value());
    EXPECT_EQ(recorder.media->width, c.expected);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"media", "registered"}));
    EXPECT_TRUE(recorder.dispatcher.registered());
  }
}

TEST(SignalProtocol, JoinedReadsEveryMediaMemberAndNeedsNone) {
  Recorder full;
  full.Dispatch(R"({"type":"joined","media":{"width":1920,"height":1080,"fps":60,"videoKbps":6000,)"
                R"("sampleRate":48000,"channels":2,"audioKbps":128,"audioConfig":"1190"}})");
  EXPECT_EQ(full.media, (StreamMedia{1920, 1080, 60, 6000, 48000, 2, 128, "1190"}));

  Recorder empty;
  empty.Dispatch(R"({"type":"joined","media":{"audioConfig":5}})");
  EXPECT_EQ(empty.media, StreamMedia{});

  for (const char* text : {R"({"type":"joined"})", R"({"type":"joined","media":[1]})", R"({"type":"hosting"})"}) {
    SCOPED_TRACE(text);
    Recorder recorder;
    EXPECT_TRUE(recorder.Dispatch(text));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"registered"});
  }
}

TEST(SignalProtocol, HostMessageGolden) {
  EXPECT_EQ(WriteSignalMessage(HostMessage("ABC", "S3CRET", std::nullopt)),
            R"({"secret":"S3CRET","token":"ABC","type":"host"})");
  EXPECT_EQ(WriteSignalMessage(HostMessage("ABC", "S", StreamMedia{1280, 720, 30, 6000, 48000, 2, 128, "1190"})),
            R"({"media":{"audioConfig":"1190","audioKbps":128,"channels":2,"fps":30,"height":720,)"
            R"("sampleRate":48000,"videoKbps":6000,"width":1280},"secret":"S","token":"ABC","type":"host"})");
  EXPECT_EQ(WriteSignalMessage(HostMessage("ABC", "S", StreamMedia{})),
            R"({"media":{"audioKbps":0,"channels":0,"fps":0,"height":0,"sampleRate":0,"videoKbps":0,"width":0},)"
            R"("secret":"S","token":"ABC","type":"host"})");
}

TEST(SignalProtocol, JoinCarriesIdentityOnlyWithAUserId) {
  EXPECT_EQ(WriteSignalMessage(JoinMessage("ABC", {"", "Name"})), R"({"token":"ABC","type":"join"})");
  EXPECT_EQ(WriteSignalMessage(JoinMessage("ABC", {"usr_1", ""})), R"({"identity":"usr_1","token":"ABC","type":"join"})");
  EXPECT_EQ(WriteSignalMessage(JoinMessage("ABC", {"usr_1", "Zoë \"Z\""})),
            "{\"displayName\":\"Zoë \\\"Z\\\"\",\"identity\":\"usr_1\",\"token\":\"ABC\",\"type\":\"join\"}");
}

TEST(SignalProtocol, OtherMessagesGolden) {
  EXPECT_EQ(WriteSignalMessage(OfferMessage("p1", "v=0\r\n")), R"({"peer":"p1","sdp":"v=0\r\n","type":"offer"})");
  EXPECT_EQ(WriteSignalMessage(DenyMessage("p2")), R"({"peer":"p2","type":"deny"})");
  EXPECT_EQ(WriteSignalMessage(AnswerMessage("x")), R"({"sdp":"x","type":"answer"})");
}

TEST(SignalProtocol, InvalidUtf8CannotBeWritten) {
  EXPECT_THROW(WriteSignalMessage(AnswerMessage("bad \xC3\x28")), nlohmann::json::type_error);
  EXPECT_THROW(WriteSignalMessage(JoinMessage("ABC", {"usr", "\xFF"})), nlohmann::json::type_error);
}

TEST(SignalProtocol, DispatchTable) {
  struct Case {
    const char* text;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {R"({"type":"peer","peer":"p1","identity":"usr_1","displayName":"Ann"})", {"peer p1"}},
      {R"({"type":"peer","peer":"p1","displayName":"Ann"})", {"peer p1"}},
      {R"({"type":"peer"})", {"peer "}},
      {R"({"type":"peer","peer":"p1","identity":7})", {}},
      {R"({"type":"peer-gone","peer":"p3"})", {"gone p3"}},
      {R"({"type":"offer","sdp":"v=0"})", {"offer v=0"}},
      {R"({"type":"offer","sdp":{"v":0}})", {}},
      {R"({"type":"offer","sdp":null})", {}},
      {R"({"type":"answer","peer":"p2","sdp":"v=1"})", {"answer p2 v=1"}},
      {R"({"type":"answer","peer":2,"sdp":"v=1"})", {}},
      {R"({"type":"error","reason":"denied"})", {"refused denied"}},
      {R"({"type":"error","reason":1})", {}},
      {R"({"type":5})", {}},
      {R"(["hosting"])", {}},
      {R"("hosting")", {}},
      {R"({"type":"ping"})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder recorder;
    EXPECT_FALSE(recorder.Dispatch(c.text));
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(recorder.dispatcher.refused(), !c.events.empty() && c.events[0].starts_with("refused"));
  }
}

TEST(SignalProtocol, PeerIdentityNeedsAUserId) {
  Recorder named;
  named.Dispatch(R"({"type":"peer","peer":"p1","identity":"usr_1","displayName":"Ann"})");
  EXPECT_EQ(named.identity, (PeerIdentity{"usr_1", "Ann"}));
  Recorder anonymous;
  anonymous.Dispatch(R"({"type":"peer","peer":"p1","displayName":"Ann"})");
  EXPECT_EQ(anonymous.identity, PeerIdentity{});
}

TEST(SignalProtocol, MessagesNestedBeyondTheBoundAreDroppedWhateverTheyCarry) {
  const auto joined_with = [](std::size_t levels) {
    return R"({"type":"joined","media":{"width":1280,"extra":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}}";
  };
  {
    Recorder recorder;
    EXPECT_TRUE(recorder.Dispatch(joined_with(8)));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"media", "registered"}));
  }
  for (const std::size_t levels : {std::size_t{64}, std::size_t{100'000}}) {
    LogCapture log(LogLevel::Warn);
    Recorder recorder;
    EXPECT_FALSE(recorder.Dispatch(joined_with(levels))) << levels;
    EXPECT_TRUE(recorder.events.empty()) << levels;
    EXPECT_TRUE(log.Contains("nested too deeply")) << log.text();
  }
}

TEST(SignalProtocol, ErrorWithoutReasonIsUnknownAndRefuses) {
  Recorder recorder;
  LogCapture log(LogLevel::Warn);
  recorder.Dispatch(R"({"type":"error"})");
  EXPECT_EQ(recorder.events, std::vector<std::string>{"refused unknown"});
  EXPECT_TRUE(recorder.dispatcher.refused());
  EXPECT_TRUE(log.Contains("warn ")) << log.text();
  EXPECT_TRUE(log.Contains("refused: unknown")) << log.text();
}

TEST(SignalProtocol, LogLevelsOfIgnoredAndUnparseableMessages) {
  {
    LogCapture log(LogLevel::Debug);
    Recorder recorder;
    recorder.Dispatch(R"({"type":"ping"})");
    recorder.Dispatch("not json");
    recorder.Dispatch("{\"type\":\"x\" /* comment */}");
    recorder.Dispatch("\"\xC3\x28\"");
    recorder.Dispatch(R"({"type":"joined","media":{"width":1e400}})");
    EXPECT_TRUE(recorder.events.empty());
    const auto ping = LinesWith(log.text(), "ignoring a ping message");
    ASSERT_EQ(ping.size(), 1u) << log.text();
    EXPECT_NE(ping[0].find(" debug "), std::string::npos) << ping[0];
    const auto unparseable = LinesWith(log.text(), "unparseable server message");
    ASSERT_EQ(unparseable.size(), 4u) << log.text();
    for (const std::string& line : unparseable) EXPECT_NE(line.find(" warn  "), std::string::npos) << line;
  }
  {
    LogCapture log(LogLevel::Info);
    Recorder recorder;
    recorder.Dispatch(R"({"type":"ping"})");
    EXPECT_FALSE(log.Contains("ignoring")) << log.text();
  }
}

TEST(SignalProtocol, IgnoredTypeCannotForgeALogLine) {
  LogCapture log(LogLevel::Debug);
  Recorder recorder;
  recorder.Dispatch(R"({"type":"x\n12:00:00.000 error main@1: forged"})");
  EXPECT_FALSE(log.Contains("\n12:00:00.000 error")) << log.text();
}

}  // namespace
}  // namespace lomund::transport
