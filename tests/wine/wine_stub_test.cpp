// The real lomund-stub.exe under Wine, installed as yt-dlp.exe beside a fake
// of VRChat's resolver, started by a Windows caller as a video player starts
// it, asking a real ResolveService over the TCP form of the pipe.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lomund/daemon/resolve_service.h"
#include "../stub/refused_tcp_pipes.h"
#include "lomund/test/other_user.h"
#include "lomund/test/wine_rig.h"

namespace {

using lomund::daemon::ResolveKind;
using lomund::daemon::ResolveResult;
using lomund::daemon::ResolveService;
using lomund::test::WineTools;
using namespace std::chrono_literals;

const std::string kLink = "https://lomund.app/s/ABCDEFGHJKMN?t=1";
const std::string kAddress = "rtspt://127.0.0.1:8554/s/ABCDEFGHJKMN";
// What VRChat's video players pass before the link.
const std::string kPlayerArguments =
    R"(--no-check-certificate --no-cache-dir --rm-cache-dir -f "mp4[height<=?1080][height>=?64][width>=?64]/best[height<=?1080][height>=?64][width>=?64]" --get-url)";

constexpr char kNamed[] = "  (command line includes a program name)";
constexpr char kPassing[] = "  -> not a lomund link, passing through";
constexpr char kUnresolved[] = "  -> unresolved, passing through";

// The time of a log line in milliseconds of the day.
long LogMilliseconds(const std::string& line) {
  return ((std::stol(line.substr(0, 2)) * 60 + std::stol(line.substr(3, 2))) * 60 + std::stol(line.substr(6, 2))) *
             1000 +
         std::stol(line.substr(9, 3));
}

class WineStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lomund::test::HaveWinePrefix()) GTEST_SKIP() << "no Wine prefix: run the tests through scripts/test";
  }

  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
    if (service_ != nullptr) service_->Stop();
  }

  // A service on the TCP form that answers every link, or holds it when
  // `silent`; its full name, token included.
  std::string Serve(bool silent = false) {
    service_ = std::make_unique<ResolveService>("tcp://127.0.0.1:0/", [this, silent](const std::string&) {
      if (silent) {
        std::unique_lock lock(mutex_);
        released_changed_.wait_for(lock, 3s, [&] { return released_; });
      }
      return ResolveResult{ResolveKind::Resolved, kAddress, ""};
    });
    service_->Start();
    return service_->served_pipe_name();
  }

  std::string Token() const {
    const std::string name = service_->served_pipe_name();
    return name.substr(name.rfind('/') + 1);
  }

  // Checks that the stub's log holds neither the token nor a password.
  void ExpectLogKeepsSecrets(const WineTools& tools) const {
    const std::string log = tools.LogText();
    EXPECT_FALSE(log.empty());
    if (service_ != nullptr) {
      EXPECT_EQ(log.find(Token().substr(0, 16)), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  }

  // Calls the stub with the share link as a video player does, expecting it
  // to pass the call to the original unresolved; returns the log's line on
  // how the daemon failed.
  std::string DaemonLineOfAPassThrough(const WineTools& tools) const {
    const std::string tail = kPlayerArguments + " \"" + kLink + "\"";
    const auto result = tools.Call(tools.StubCommandLine(tail));
    EXPECT_EQ(result.exit_code, std::to_string(lomund::test::kWineOriginalExit));
    EXPECT_EQ(result.out, lomund::test::kWineCallerInput);
    EXPECT_EQ(tools.OriginalCommandLineSeen(), tools.OriginalCommandLine(tail));
    const std::vector<std::string> log = tools.LogLines();
    if (log.size() != 4U) {
      ADD_FAILURE() << "log of " << log.size() << " lines, not 4:\n" << tools.LogText();
      return {};
    }
    EXPECT_EQ(log[1], kNamed);
    EXPECT_EQ(log[3], kUnresolved);
    return log[2];
  }

  std::unique_ptr<ResolveService> service_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
};

TEST_F(WineStubTest, ShareLinkIsAnsweredWithTheAddressBareOrAsJson) {
  WineTools tools;
  tools.WriteConfig({"log=1", "pipe=" + Serve()});
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "JSON" : "bare");
    const auto result =
        tools.Call(tools.StubCommandLine((json ? "-j " : "") + kPlayerArguments + " \"" + kLink + "\""));
    EXPECT_EQ(result.exit_code, "0");
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(result.out.ends_with("\n")) << result.out;
    if (json) {
      const auto parsed = nlohmann::json::parse(result.out);
      EXPECT_EQ(parsed["url"], kAddress);
      EXPECT_EQ(parsed["formats"][0]["url"], kAddress);
    } else {
      EXPECT_EQ(result.out, kAddress + "\n");
    }
    EXPECT_FALSE(tools.OriginalCommandLineSeen().has_value());
  }
  const std::vector<std::string> log = tools.LogLines();
  ASSERT_EQ(log.size(), 6U);
  EXPECT_EQ(log[1], kNamed);
  EXPECT_EQ(log[2], "  -> resolved, answering with bare URL");
  EXPECT_EQ(log[5], "  -> resolved, answering with JSON");
  ExpectLogKeepsSecrets(tools);
}

TEST_F(WineStubTest, OtherCallsReachTheOriginalWithTheCallersCommandLineAsWritten) {
  WineTools tools;
  tools.WriteConfig({"log=1", "pipe=" + Serve()});
  const std::string tails[] = {
      kPlayerArguments + " \"https://video.example/v/1?a=1&b=2\"",
      R"(--flat "a b" [x] "q\"x" C:\dir\ "C:\trailing\\" "" 	tab https://video.example/v/1)",
      "--title \"\xC3\x9Cn\xC3\xAF c\xC3\xB6" "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\" https://video.example/v/\xC3\xA4",
      "--version",
      "https://user:secret@video.example/v/1",
  };
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail);
    const auto result = tools.Call(tools.StubCommandLine(tail));
    EXPECT_EQ(result.exit_code, std::to_string(lomund::test::kWineOriginalExit));
    EXPECT_EQ(result.out, lomund::test::kWineCallerInput);
    EXPECT_EQ(result.err, lomund::test::kWineOriginalStderr);
    EXPECT_EQ(tools.OriginalCommandLineSeen(), tools.OriginalCommandLine(tail));
    EXPECT_EQ(tools.LogLines().back(), kPassing);
  }
  ExpectLogKeepsSecrets(tools);
}

TEST_F(WineStubTest, ServiceAbsentRefusingOrSilentMeansPassThroughWithinTheBudgets) {
  const std::string served = Serve();
  const lomund::test::RefusedTcpPipes refused = lomund::test::RefusedTcpPipesBeside(served);
  const struct {
    const char* name;
    std::string pipe;
    bool silent;
    std::string daemon_line;
  } rows[] = {
      {"nothing listening", refused.closed, false, "  daemon: pipe not available (error 2)"},
      {"wrong token", refused.wrong_token, false, "  daemon: pipe not available (error 5)"},
      {"silent service", "", true, "  daemon: no complete reply within the budget"},
      {"name without a token", refused.no_token, false,
       "  daemon: pipe not available (error 161)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WineTools tools;
    tools.WriteConfig({"log=1", "pipe=" + (row.silent ? Serve(true) : row.pipe)});
    EXPECT_EQ(DaemonLineOfAPassThrough(tools), row.daemon_line);
    // 100 ms for the pipe, 150 ms for the write and for the read at most;
    // well below the service's own 1 s limit for a silent caller.
    const std::string text = tools.LogText();
    const long spent = LogMilliseconds(text.substr(text.rfind("\r\n", text.size() - 3) + 2)) - LogMilliseconds(text);
    EXPECT_LT(spent, 900) << text;
    ExpectLogKeepsSecrets(tools);
  }
}

// A configuration left naming a dead port, which another user's process has
// taken: it learns neither the token nor the link, and the original answers.
TEST_F(WineStubTest, AnotherUserOnTheDeadPortLearnsNothingAndTheOriginalAnswers) {
  if (!lomund::test::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  const std::string dead = Serve();
  const std::string token = Token();
  service_->Stop();
  service_.reset();
  const auto port = static_cast<std::uint16_t>(std::stoi(dead.substr(dead.rfind(':') + 1)));
  lomund::test::OtherUserProcess squatter(lomund::test::OtherUserRole::Squatter, port);
  ASSERT_TRUE(squatter.WaitUntilReady());

  WineTools tools;
  tools.WriteConfig({"log=1", "pipe=" + dead});
  const std::string daemon_line = DaemonLineOfAPassThrough(tools);
  // Its answer fails the proof; on a loaded machine it may also come too late.
  EXPECT_TRUE(daemon_line == "  daemon: pipe not available (error 5)" ||
              daemon_line == "  daemon: no complete reply within the budget")
      << daemon_line;

  const std::string heard = squatter.ReportUntilEnd(1s);
  EXPECT_FALSE(heard.empty()) << "the stub never reached the squatter";
  EXPECT_EQ(heard.find(token.substr(0, 8)), std::string::npos) << heard;
  EXPECT_EQ(heard.find("ABCDEFGHJKMN"), std::string::npos) << heard;
}

// A FIFO planted where the stub reads its configuration or writes its log is
// not waited on: the stub goes on as without the file.
TEST_F(WineStubTest, FifoAtTheConfigurationOrLogPathDoesNotHoldTheStub) {
  for (const bool at_log : {false, true}) {
    SCOPED_TRACE(at_log ? "log" : "configuration");
    WineTools tools;
    if (at_log) tools.WriteConfig({"log=1", "pipe=" + Serve()});
    const std::filesystem::path fifo = tools.dir() / (at_log ? "lomund-stub.log" : "lomund-stub.cfg");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto result = tools.Call(tools.StubCommandLine("--version"));
    EXPECT_EQ(result.exit_code, std::to_string(lomund::test::kWineOriginalExit));
    EXPECT_EQ(result.out, lomund::test::kWineCallerInput);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  }
}

}  // namespace
