// The real stub binary, installed as yt-dlp.exe in a Tools folder beside a fake
// original resolver, asking a real ResolveService.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lomund/daemon/resolve_service.h"
#include "lomund/platform/pipe/build_constants.h"
#include "lomund/platform/pipe/local_pipe.h"
#include "lomund/test/fake_resolver.h"
#include "lomund/test/other_user.h"
#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/vrchat_tools.h"
#include "lomund/test/wait.h"
#include "refused_tcp_pipes.h"

namespace {

using lomund::daemon::ResolveKind;
using lomund::daemon::ResolveResult;
using lomund::daemon::ResolveService;
using lomund::test::ProcessOptions;
using lomund::test::ProcessResult;
using lomund::test::ReadFile;
using lomund::test::WriteFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kShareHost[] = "lomund.app";
constexpr char kInput[] = "caller's standard input\n";
constexpr int kOriginalExit = 7;

// How the daemon side behaves for a row.
enum class Daemon { Absent, Stale, Busy, Pass, Ok, OkEmpty, OkCarriageReturn, Err, Silent };

// Answers as lomund-ui's resolver does: the share code is the text after the
// share-link prefix up to the first of "?", "#", "/" or "&".
std::string ShareCode(const std::string& link) {
  const std::string prefix = std::string("://") + kShareHost + "/s/";
  const std::size_t at = link.find(prefix);
  if (at == std::string::npos) return "";
  const std::string rest = link.substr(at + prefix.size());
  return rest.substr(0, rest.find_first_of("?#/&"));
}

class StubRig {
 public:
  StubRig() { lomund::test::WriteFakeResolver(tools_.Preserved()); }

  ~StubRig() { StopDaemon(); }

  const fs::path& tools() const { return tools_.dir(); }
  std::string pipe() const { return (tools() / "pipe").string(); }
  fs::path stub() const { return stub_; }
  fs::path log() const { return tools_.StubLog(); }

  void WriteConfig(const std::vector<std::string>& lines) const { tools_.WriteConfig(lines); }

  void StartDaemon(Daemon mode) {
    mode_ = mode;
    if (mode == Daemon::Absent) return;
    if (mode == Daemon::Stale) {
      const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, pipe().c_str());
      ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(socket);
      return;
    }
    service_ = std::make_unique<ResolveService>(pipe(), [this](const std::string& link) { return Resolve(link); });
    service_->Start();
    lomund::test::WaitUntil([this] { return fs::exists(pipe()); }, 5s);
    if (mode == Daemon::Busy) OccupyThePipe();
  }

  void StopDaemon() {
    Release();
    service_.reset();
    holders_.clear();
    fs::remove(pipe());
  }

  // Runs the stub as `argv0 arguments...`; argv0 empty means VRChat passed the
  // arguments alone, so argv[0] is the first argument.
  ProcessResult Run(const std::vector<std::string>& arguments, bool with_program_name,
                    ProcessOptions options = {}) const {
    fs::remove(record_);
    fs::remove(record_.string() + ".proc");
    std::vector<std::string> argv;
    if (with_program_name) argv.push_back(stub_.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    options.program = stub_.string();
    options.env["LOMUND_FAKE_RECORD"] = record_.string();
    options.env["LOMUND_FAKE_EXIT"] = std::to_string(kOriginalExit);
    if (options.input.empty()) options.input = kInput;
    return lomund::test::RunProcess(argv, options);
  }

  std::optional<lomund::test::FakeResolverRun> OriginalRun() const { return lomund::test::ReadFakeResolverRun(record_); }

  // The log's lines without their time stamps.
  std::vector<std::string> LogLines() const { return tools_.LogLines(); }

 private:
  ResolveResult Resolve(const std::string& link) {
    switch (mode_) {
      case Daemon::Pass:
        return {ResolveKind::NotOurs, "", ""};
      case Daemon::Err:
        return {ResolveKind::Failed, "", "share is gone"};
      case Daemon::OkEmpty:
        return {ResolveKind::Resolved, "", ""};
      case Daemon::OkCarriageReturn:
        return {ResolveKind::Resolved, "rtspt://127.0.0.1:8554/s/" + ShareCode(link) + "\r", ""};
      case Daemon::Silent:
      case Daemon::Busy: {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, 5s, [&] { return released_; });
        return {ResolveKind::Resolved, "rtspt://127.0.0.1:8554/s/late", ""};
      }
      default:
        return {ResolveKind::Resolved, "rtspt://127.0.0.1:8554/s/" + ShareCode(link), ""};
    }
  }

  // One client being served (held in the resolver) and one waiting in the
  // queue: the pipe has no room for another.
  void OccupyThePipe() {
    for (int i = 0; i < 2; ++i) {
      int error = 0;
      const int fd = lomund::platform::pipe::ConnectPipe(pipe().c_str(), 1000, &error);
      ASSERT_GE(fd, 0) << error;
      holders_.push_back(std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); }));
      static const char kRequest[] = "RESOLVE https://lomund.app/s/HOLD\n";
      ASSERT_TRUE(lomund::platform::pipe::SendWithin(fd, kRequest, sizeof kRequest - 1, 1000));
      if (i == 0) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 5s, [&] { return held_ == 1; }));
      }
    }
  }

  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  lomund::test::StubTools tools_{LOMUND_STUB_PATH};
  fs::path stub_ = tools_.Live();
  fs::path record_ = tools() / "original-run";
  std::atomic<Daemon> mode_{Daemon::Absent};
  std::unique_ptr<ResolveService> service_;
  std::vector<std::shared_ptr<void>> holders_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

const std::string kLink = "https://lomund.app/s/ABCDEFGHJKMN?t=1";
const std::string kAddress = "rtspt://127.0.0.1:8554/s/ABCDEFGHJKMN";

std::string Json(const std::string& url) {
  return R"({"id":"lomund","title":"lomund","ext":"mp4","protocol":"rtsp","is_live":true,"url":")" + url +
         R"(","webpage_url":")" + url + R"(","formats":[{"format_id":"lomund","url":")" + url +
         R"(","protocol":"rtsp"}]})";
}

constexpr char kNamed[] = "  (command line includes a program name)";
constexpr char kUnnamed[] = "  (command line is arguments only - no argv[0])";
constexpr char kPassing[] = "  -> not a lomund link, passing through";
constexpr char kUnresolved[] = "  -> unresolved, passing through";
constexpr char kBare[] = "  -> resolved, answering with bare URL";
constexpr char kJson[] = "  -> resolved, answering with JSON";
constexpr char kTarget[] = "  -> lomund link, using the configured target";

struct Row {
  const char* name;
  std::vector<std::string> arguments;
  bool with_program_name;
  std::vector<std::string> config;  // besides "log=1" and the pipe
  Daemon daemon;
  std::string out;                  // kInput marks the original's echo
  int exit_code;
  std::vector<std::string> log;     // after the "invoked: " line
  bool original_ran;                // with exactly the caller's arguments
};

TEST(StubEndToEndTest, AnswersOrPassesThroughAsArgumentsConfigurationAndDaemonSay) {
  const std::string pass = kInput;
  const std::vector<Row> rows = {
      {"no link", {"--version"}, true, {}, Daemon::Ok, pass, kOriginalExit, {kNamed, kPassing}, true},
      {"other site", {"-j", "https://video.example/v/1"}, true, {}, Daemon::Ok, pass, kOriginalExit,
       {kNamed, kPassing}, true},
      {"bare answer", {"--no-warnings", kLink}, true, {}, Daemon::Ok, kAddress + "\n", 0, {kNamed, kBare}, false},
      {"-j", {"-j", kLink}, true, {}, Daemon::Ok, Json(kAddress) + "\n", 0, {kNamed, kJson}, false},
      {"--dump-json", {kLink, "--dump-json"}, true, {}, Daemon::Ok, Json(kAddress) + "\n", 0, {kNamed, kJson}, false},
      {"-J", {"-J", kLink}, true, {}, Daemon::Ok, Json(kAddress) + "\n", 0, {kNamed, kJson}, false},
      {"--DUMP-JSON is not a switch", {"--DUMP-JSON", kLink}, true, {}, Daemon::Ok, kAddress + "\n", 0,
       {kNamed, kBare}, false},
      {"no program name", {"-j", kLink}, false, {}, Daemon::Ok, Json(kAddress) + "\n", 0, {kUnnamed, kJson}, false},
      {"no program name, no link", {"--version"}, false, {}, Daemon::Ok, pass, kOriginalExit, {kUnnamed, kPassing},
       true},
      {"last link counts", {kLink, "https://video.example/v/1"}, true, {}, Daemon::Ok, pass, kOriginalExit,
       {kNamed, kPassing}, true},
      {"host in other letter case", {"HTTPS://LOMUND.APP/s/ABC"}, true, {}, Daemon::Ok, pass, kOriginalExit,
       {kNamed, kPassing}, true},
      {"http scheme", {"http://lomund.app/s/ABC"}, true, {}, Daemon::Ok, "rtspt://127.0.0.1:8554/s/ABC\n", 0,
       {kNamed, kBare}, false},
      {"daemon absent", {kLink}, true, {}, Daemon::Absent, pass, kOriginalExit,
       {kNamed, "  daemon: pipe not available (error 2)", kUnresolved}, true},
      {"stale socket", {kLink}, true, {}, Daemon::Stale, pass, kOriginalExit,
       {kNamed, "  daemon: pipe not available (error 2)", kUnresolved}, true},
      {"daemon busy", {kLink}, true, {}, Daemon::Busy, pass, kOriginalExit,
       {kNamed, "  daemon: pipe not available (error 121)", kUnresolved}, true},
      {"PASS", {kLink}, true, {}, Daemon::Pass, pass, kOriginalExit,
       {kNamed, "  daemon replied: PASS", kUnresolved}, true},
      {"OK without an address", {kLink}, true, {}, Daemon::OkEmpty, pass, kOriginalExit,
       {kNamed, "  daemon replied: OK", kUnresolved}, true},
      {"OK ended by CR LF", {kLink}, true, {}, Daemon::OkCarriageReturn, kAddress + "\n", 0, {kNamed, kBare}, false},
      {"ERR", {kLink}, true, {}, Daemon::Err, pass, kOriginalExit,
       {kNamed, "  daemon replied: ERR share is gone", kUnresolved}, true},
      {"daemon never answers", {kLink}, true, {}, Daemon::Silent, pass, kOriginalExit,
       {kNamed, "  daemon: no complete reply within the budget", kUnresolved}, true},
      {"target", {"-j", kLink}, true, {"target=rtspt://10.0.0.2:8554/s/fixed"}, Daemon::Absent,
       Json("rtspt://10.0.0.2:8554/s/fixed") + "\n", 0, {kNamed, kTarget, kJson}, false},
      {"target on a link that is not ours", {"https://video.example/v/1"}, true, {"target=rtspt://x/"},
       Daemon::Absent, pass, kOriginalExit, {kNamed, kPassing}, true},
      {"target too long for JSON", {"-j", kLink}, true, {"target=rtspt://" + std::string(800, 'x')}, Daemon::Absent,
       pass, kOriginalExit, {kNamed, kTarget, kUnresolved}, true},
      {"target of 800 characters, bare", {kLink}, true, {"target=rtspt://" + std::string(800, 'x')},
       Daemon::Absent, "rtspt://" + std::string(800, 'x') + "\n", 0, {kNamed, kTarget, kBare}, false},
      {"match", {"https://share.example/s/XYZ"}, true, {"match=share.example/s/"}, Daemon::Ok,
       "rtspt://127.0.0.1:8554/s/\n", 0, {kNamed, kBare}, false},
      {"match replaces the built-in prefix", {kLink}, true, {"match=share.example/s/"}, Daemon::Ok, pass,
       kOriginalExit, {kNamed, kPassing}, true},
      {"pipe of another name", {kLink}, true, {"pipe=\\\\.\\pipe\\lomund-test-nobody-listens"}, Daemon::Ok, pass,
       kOriginalExit, {kNamed, "  daemon: pipe not available (error 2)", kUnresolved}, true},
  };
  const std::string over_budget = "  daemon: no complete reply within the budget";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The stub gives the daemon 150 ms to answer and then passes the link
    // on, as it should; on a busy machine the fake daemon's thread can miss
    // that, so such a run is tried again.
    const bool budget_expected = std::find(row.log.begin(), row.log.end(), over_budget) != row.log.end();
    std::optional<StubRig> rig;
    ProcessResult result;
    for (int attempt = 0; attempt < 10; ++attempt) {
      rig.emplace();
      // A row's own lines come last, so that they win.
      std::vector<std::string> config = {"log=1", "pipe=" + rig->pipe()};
      config.insert(config.end(), row.config.begin(), row.config.end());
      rig->WriteConfig(config);
      rig->StartDaemon(row.daemon);
      result = rig->Run(row.arguments, row.with_program_name);
      const std::vector<std::string> lines = rig->LogLines();
      if (budget_expected || std::find(lines.begin(), lines.end(), over_budget) == lines.end()) break;
    }
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.exit_code, row.exit_code);
    EXPECT_EQ(result.err, row.original_ran ? lomund::test::kFakeResolverStderr : "");
    const std::vector<std::string> log = rig->LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.front().starts_with("invoked: ")) << log.front();
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()), row.log);
    const auto original = rig->OriginalRun();
    ASSERT_EQ(original.has_value(), row.original_ran);
    if (original) {
      EXPECT_EQ(original->arguments, row.arguments);
      // Replaced in place: the original is the child of this test, not of a
      // stub, and SIGPIPE is back at its default.
      EXPECT_EQ(original->parent_pid, ::getpid());
      EXPECT_EQ(original->ignored_signals & (1ULL << (SIGPIPE - 1)), 0U);
    }
  }
}

TEST(StubEndToEndTest, OriginalGetsTheCallersArgumentsByteForByte) {
  const std::vector<std::string> awkward = {
      "a b", "\"quoted\"", R"(back\slash\)", "", "\t", "ünïcødé ✓", "\xff\xfe invalid \xc3", "--", "-j",
      "https://video.example/v?x=1&y=\"2\" 3"};
  StubRig rig;
  rig.WriteConfig({"pipe=" + rig.pipe()});
  rig.StartDaemon(Daemon::Absent);
  for (const bool with_program_name : {true, false}) {
    SCOPED_TRACE(with_program_name);
    const ProcessResult result = rig.Run(awkward, with_program_name);
    EXPECT_EQ(result.exit_code, kOriginalExit);
    EXPECT_EQ(result.out, kInput);
    const auto original = rig.OriginalRun();
    ASSERT_TRUE(original.has_value());
    EXPECT_EQ(original->arguments, awkward);
  }
  // A share link among them is passed on just as byte-identical.
  std::vector<std::string> with_link = awkward;
  with_link.push_back(kLink);
  rig.Run(with_link, true);
  ASSERT_TRUE(rig.OriginalRun().has_value());
  EXPECT_EQ(rig.OriginalRun()->arguments, with_link);
  EXPECT_FALSE(fs::exists(rig.log()));
}

TEST(StubEndToEndTest, OriginalEndedByASignalShowsAsSuch) {
  StubRig rig;
  rig.WriteConfig({"pipe=" + rig.pipe()});
  ProcessOptions options;
  options.env["LOMUND_FAKE_SIGNAL"] = "TERM";
  const ProcessResult result = rig.Run({"--version"}, true, options);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out, kInput);
}

TEST(StubEndToEndTest, JsonParsesAlsoWhenTheCodeHoldsQuotesAndBackslashes) {
  StubRig rig;
  rig.WriteConfig({"pipe=" + rig.pipe()});
  rig.StartDaemon(Daemon::Ok);
  for (const std::string code : {"ABCDEFGHJKMN", "AB\"C", "A\\\"},\"x\":{\"", "Ü\x01Z"}) {
    SCOPED_TRACE(code);
    const ProcessResult result = rig.Run({"--dump-single-json", "https://lomund.app/s/" + code}, true);
    ASSERT_EQ(result.exit_code, 0);
    ASSERT_TRUE(result.out.ends_with("\n"));
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
    const nlohmann::json json = nlohmann::json::parse(result.out);
    const std::string url = "rtspt://127.0.0.1:8554/s/" + code;
    EXPECT_EQ(json.at("url"), url);
    EXPECT_EQ(json.at("webpage_url"), url);
    EXPECT_EQ(json.at("formats").at(0).at("url"), url);
    EXPECT_EQ(json.at("is_live"), true);
    EXPECT_EQ(json.size(), 8U);
  }
}

TEST(StubEndToEndTest, ClosedStandardOutputStillExitsZero) {
  StubRig rig;
  rig.WriteConfig({"pipe=" + rig.pipe(), "log=1"});
  rig.StartDaemon(Daemon::Ok);
  for (const char* json_switch : {"-j", "--no-json"}) {
    ProcessOptions options;
    options.close_stdout = true;
    const ProcessResult result = rig.Run({json_switch, kLink}, true, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.signal, 0);
  }
}

TEST(StubEndToEndTest, SilentDaemonIsGivenUpAfterAboutTheReadBudget) {
  StubRig rig;
  rig.WriteConfig({"pipe=" + rig.pipe()});
  rig.StartDaemon(Daemon::Silent);
  const auto before = std::chrono::steady_clock::now();
  const ProcessResult result = rig.Run({kLink}, true);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(result.exit_code, kOriginalExit);
  EXPECT_TRUE(rig.OriginalRun().has_value());
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 2s);
}

TEST(StubEndToEndTest, MissingOriginalExitsOneAndSaysSo) {
  StubRig rig;
  for (const char* original : {"original=missing.exe", "original="}) {
    SCOPED_TRACE(original);
    fs::remove(rig.log());
    rig.WriteConfig({"pipe=" + rig.pipe(), "log=1", original});
    const ProcessResult result = rig.Run({"--version"}, true);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> log = rig.LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), std::string(original).ends_with("=") ? "passthrough FAILED: execv"
                                                                 : "passthrough FAILED: original not found");
  }
}

TEST(StubEndToEndTest, LogIsPrivateRestartedWhenLargeAndHidesCredentials) {
  StubRig rig;
  rig.WriteConfig({"pipe=" + rig.pipe(), "log=1"});
  rig.Run({"--version", "https://user:secret@video.example/v\x1b[2J"}, true);
  struct stat info {};
  ASSERT_EQ(::stat(rig.log().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  const std::string text = ReadFile(rig.log());
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("https://video.example/v?[2J"), std::string::npos) << text;

  WriteFile(rig.log(), std::string(1024 * 1024 + 1, 'x'));
  rig.Run({"--version"}, true);
  EXPECT_LT(fs::file_size(rig.log()), 4096U);
  EXPECT_EQ(rig.LogLines().front().substr(0, 9), "invoked: ");
}

TEST(StubEndToEndTest, ConcurrentStubsKeepTheirLogLinesWhole) {
  StubRig rig;
  rig.WriteConfig({"pipe=" + rig.pipe(), "log=1"});
  std::vector<std::thread> runs;
  for (int i = 0; i < 16; ++i) runs.emplace_back([&] { rig.Run({"--version"}, true); });
  for (std::thread& run : runs) run.join();
  const std::vector<std::string> lines = rig.LogLines();
  EXPECT_EQ(lines.size(), 16U * 3);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("invoked: ") || line == kNamed || line == kPassing) << line;
  }
}

TEST(StubEndToEndTest, TcpFormIsAnsweredOnlyWithTheRightToken) {
  ResolveService service("tcp://127.0.0.1:0/", [](const std::string& link) {
    return ResolveResult{ResolveKind::Resolved, "rtspt://127.0.0.1:8554/s/" + ShareCode(link), ""};
  });
  service.Start();
  const std::string served = service.served_pipe_name();
  const std::string token = served.substr(served.rfind('/') + 1);
  ASSERT_EQ(token.size(), 64U) << served;
  const lomund::test::RefusedTcpPipes refused = lomund::test::RefusedTcpPipesBeside(served);
  const struct {
    const char* name;
    std::string pipe;
    std::string out;
    std::vector<std::string> log;  // after the "invoked: " line
  } rows[] = {
      {"right token", served, kAddress + "\n", {kNamed, kBare}},
      {"wrong token", refused.wrong_token, kInput, {kNamed, "  daemon: pipe not available (error 5)", kUnresolved}},
      {"nothing listening", refused.closed, kInput, {kNamed, "  daemon: pipe not available (error 2)", kUnresolved}},
      {"no token", refused.no_token, kInput,
       {kNamed, "  daemon: pipe not available (error 161)", kUnresolved}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StubRig rig;
    rig.WriteConfig({"log=1", "pipe=" + row.pipe});
    const ProcessResult result = rig.Run({kLink}, true);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.exit_code, row.out == kInput ? kOriginalExit : 0);
    const std::vector<std::string> log = rig.LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()), row.log);
    EXPECT_EQ(ReadFile(rig.log()).find(token.substr(0, 16)), std::string::npos);
  }
}

std::uint16_t PortOf(const std::string& tcp_pipe) {
  const std::size_t colon = tcp_pipe.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(tcp_pipe.substr(colon + 1)));
}

// After an unclean end the configuration still names a port nobody serves;
// another user's process that takes it must learn neither the token nor the
// link, and VRChat must get nothing from it.
TEST(StubEndToEndTest, AnotherUserOnTheDeadPortLearnsNothingAndTheOriginalAnswers) {
  if (!lomund::test::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  std::string dead;
  {
    ResolveService gone("tcp://127.0.0.1:0/", [](const std::string&) { return ResolveResult{}; });
    gone.Start();
    dead = gone.served_pipe_name();
  }
  const std::string token = dead.substr(dead.rfind('/') + 1);
  lomund::test::OtherUserProcess squatter(lomund::test::OtherUserRole::Squatter, PortOf(dead));
  ASSERT_TRUE(squatter.WaitUntilReady());

  StubRig rig;
  rig.WriteConfig({"log=1", "pipe=" + dead});
  const ProcessResult result = rig.Run({kLink}, true);
  EXPECT_EQ(result.out, kInput);
  EXPECT_EQ(result.exit_code, kOriginalExit);
  ASSERT_TRUE(rig.OriginalRun().has_value());
  const std::vector<std::string> log = rig.LogLines();
  ASSERT_EQ(log.size(), 4U);
  // Its answer fails the proof; on a loaded machine it may also come too late.
  EXPECT_TRUE(log[2] == "  daemon: pipe not available (error 5)" ||
              log[2] == "  daemon: no complete reply within the budget")
      << log[2];
  EXPECT_EQ(log[3], kUnresolved);

  const std::string heard = squatter.ReportUntilEnd(1s);
  EXPECT_FALSE(heard.empty()) << "the stub never reached the squatter";
  EXPECT_EQ(heard.find(token.substr(0, 8)), std::string::npos) << heard;
  EXPECT_EQ(heard.find("ABCDEFGHJKMN"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("RESOLVE"), std::string::npos) << heard;
}

// Connections that never speak, from another user or from a slow process of
// the user's own, do not keep the stub from its answer.
TEST(StubEndToEndTest, SilentConnectionsDoNotStallTheStubs) {
  for (const bool other_user : {true, false}) {
    SCOPED_TRACE(other_user ? "another user's" : "the user's own");
    if (other_user && !lomund::test::CanActAsOtherUser()) continue;
    ResolveService service("tcp://127.0.0.1:0/", [](const std::string& link) {
      return ResolveResult{ResolveKind::Resolved, "rtspt://127.0.0.1:8554/s/" + ShareCode(link), ""};
    });
    testing::internal::CaptureStderr();
    service.Start();
    const std::string served = service.served_pipe_name();
    std::optional<lomund::test::OtherUserProcess> holder;
    std::vector<std::shared_ptr<void>> own;
    if (other_user) {
      holder.emplace(lomund::test::OtherUserRole::Holder, PortOf(served), 16);
      ASSERT_TRUE(holder->WaitUntilReady());
    } else {
      for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(PortOf(served));
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        own.push_back(std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); }));
      }
    }
    StubRig rig;
    rig.WriteConfig({"log=1", "pipe=" + served});
    // The stub's budgets are fixed, so on a loaded machine any one call may
    // miss them; a call counts as resolved when it or its one retry is
    // answered. Held connections that stalled the service would make both
    // miss.
    int resolved = 0;
    for (int i = 0; i < 20; ++i) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (rig.Run({kLink}, true).out == kAddress + "\n") {
          ++resolved;
          break;
        }
      }
    }
    service.Stop();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(resolved, 20) << ReadFile(rig.log()) << log;
    if (other_user) {
      EXPECT_NE(log.find("refused a client of uid 65534"), std::string::npos) << log;
    }
  }
}

// A FIFO planted where the stub reads its configuration or writes its log is
// not waited on: the stub goes on as without the file.
TEST(StubEndToEndTest, FifoAtTheConfigurationOrLogPathDoesNotHoldTheStub) {
  for (const bool at_log : {false, true}) {
    SCOPED_TRACE(at_log ? "log" : "configuration");
    StubRig rig;
    if (at_log) rig.WriteConfig({"log=1", "pipe=" + rig.pipe()});
    const fs::path fifo = at_log ? rig.log() : rig.tools() / "lomund-stub.cfg";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ProcessOptions options;
    options.timeout = 20s;
    const ProcessResult result = rig.Run({"--version"}, true, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, kOriginalExit);
    EXPECT_EQ(result.out, kInput);
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
}

}  // namespace

namespace lomund {
namespace {

// Run under its own name, the stub answers "--help" and "--version" itself;
// any other argument list still goes to the preserved resolver as it is.
TEST(StubOwnQuestionsTest, AnswersHelpAndVersionOnlyUnderItsOwnName) {
  test::TempDir folder;
  const fs::path stub = folder / "lomund-stub";
  fs::copy_file(LOMUND_STUB_PATH, stub);
  const fs::path original = folder / "yt-dlp-lomund-orig.exe";
  WriteFile(original, "#!/bin/sh\necho \"original $*\"\nexit 7\n");
  fs::permissions(original, fs::perms::owner_all);

  const ProcessResult help = test::RunProcess({stub.string(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: lomund-stub [--help | --version]\n")) << help.out;
  const ProcessResult version = test::RunProcess({stub.string(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("lomund-stub ") + kVersion + "\n");

  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  } const passed_on[] = {
      {{"--version", "-v"}, "original --version -v\n"},
      {{"-U"}, "original -U\n"},
      {{"--HELP"}, "original --HELP\n"},
  };
  for (const Case& c : passed_on) {
    std::vector<std::string> argv = {stub.string()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = test::RunProcess(argv);
    EXPECT_EQ(result.exit_code, 7) << c.out;
    EXPECT_EQ(result.out, c.out);
  }

  // Standing in for VRChat's resolver it has the resolver's name: the same
  // question is the resolver's.
  const fs::path installed = folder / "yt-dlp.exe";
  fs::copy_file(LOMUND_STUB_PATH, installed);
  const ProcessResult asked = test::RunProcess({installed.string(), "--version"});
  EXPECT_EQ(asked.exit_code, 7);
  EXPECT_EQ(asked.out, "original --version\n");
}

}  // namespace
}  // namespace lomund
