#include "lomund/daemon/resolve_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/platform/pipe/local_pipe.h"
#include "lomund/platform/pipe/tcp_pipe_name.h"
#include "lomund/test/temp_dir.h"

namespace {

using lomund::daemon::ResolveKind;
using lomund::daemon::ResolveResult;
using lomund::daemon::ResolveService;
using namespace std::chrono_literals;
namespace pipe = lomund::platform::pipe;

// Links the resolver saw, and its answers: "pass" is not ours, "fail" fails,
// "boom" throws, "slow" sleeps a little first; anything else resolves.
class RecordingResolver {
 public:
  ResolveResult operator()(const std::string& link) {
    {
      std::lock_guard lock(mutex_);
      links_.push_back(link);
    }
    changed_.notify_all();
    if (link == "boom") throw std::runtime_error("resolver broke");
    if (link == "slow") std::this_thread::sleep_for(50ms);
    if (link == "pass") return {ResolveKind::NotOurs, "", ""};
    if (link == "fail") return {ResolveKind::Failed, "", "nope"};
    if (link.starts_with("https://")) return {ResolveKind::Resolved, "rtspt://127.0.0.1:8554/s/CODE", ""};
    return {ResolveKind::Resolved, "rtspt://127.0.0.1:8554/s/" + link, ""};
  }

  std::vector<std::string> links() {
    std::lock_guard lock(mutex_);
    return links_;
  }

  bool WaitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return links_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> links_;
};

struct Client {
  int fd = -1;
  int error = 0;
  explicit Client(const std::string& path, int timeout_ms = 1000) {
    fd = pipe::ConnectPipe(path.c_str(), timeout_ms, &error);
  }
  // A caller of the TCP form: connected, nothing sent yet.
  explicit Client(const pipe::TcpPipeName& name) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(name.port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) error = errno;
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void Send(const std::string& bytes) const { ASSERT_TRUE(pipe::SendWithin(fd, bytes.data(), bytes.size(), 1000)); }
  // Everything the server sends until it disconnects; nullopt when it does
  // not disconnect in time.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit = 5s) const {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[8192];
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t got = pipe::ReceiveWithin(fd, buffer, sizeof buffer, 100);
      if (got == 0) return answer;
      if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }
};

class ResolveServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { lomund::SetLogLevel(lomund::LogLevel::Debug); }

  std::unique_ptr<ResolveService> StartService() {
    auto service = std::make_unique<ResolveService>(path_, [this](const std::string& link) { return resolver_(link); });
    service->Start();
    WaitForSocket();
    return service;
  }

  // One whole exchange on a fresh connection.
  std::optional<std::string> Ask(const std::string& request) const {
    const Client client(path_);
    client.Send(request);
    return client.ReadToEnd();
  }

  void WaitForSocket() const {
    for (int i = 0; i < 500 && !std::filesystem::exists(path_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(path_));
  }

  lomund::test::TempDir dir_;
  std::string path_ = (dir_ / "resolve").string();
  RecordingResolver resolver_;
};

struct RequestCase {
  const char* name;
  std::vector<std::string> pieces;  // written with a pause between them
  bool close_after = false;         // the client closes its sending side after the pieces
  std::string answer;               // what the client reads before the disconnect
  std::vector<std::string> links;   // what the resolver received
};

TEST_F(ResolveServiceTest, AnswersEachRequestLineAsItsBytesSay) {
  const std::string no_line_feed(4096, 'a');
  const std::vector<RequestCase> cases = {
      {"empty link", {"RESOLVE \n"}, false, "OK rtspt://127.0.0.1:8554/s/\n", {""}},
      {"lower-case verb", {"resolve x\n"}, false, "ERR unknown verb\n", {}},
      {"short line", {"RESOLV\n"}, false, "ERR unknown verb\n", {}},
      {"carriage return stays in the link", {"RESOLVE x\r\n"}, false, "OK rtspt://127.0.0.1:8554/s/x\r\n", {"x\r"}},
      {"4096 bytes without a line feed", {no_line_feed}, false, "", {}},
      {"close before the line feed", {"RESOLVE abc"}, true, "", {}},
      {"bytes after the line feed", {"RESOLVE a\nRESOLVE b\n"}, false, "OK rtspt://127.0.0.1:8554/s/a\n", {"a"}},
      {"line feed after paused writes", {"RESOLVE sp", "lit", "\n"}, false, "OK rtspt://127.0.0.1:8554/s/split\n", {"split"}},
      {"not ours", {"RESOLVE pass\n"}, false, "PASS\n", {"pass"}},
      {"failed", {"RESOLVE fail\n"}, false, "ERR nope\n", {"fail"}},
      {"resolver throws", {"RESOLVE boom\n"}, false, "", {"boom"}},
      {"nothing sent within the time limit", {}, false, "", {}},
  };
  const auto service = StartService();
  std::size_t calls = 0;
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client(path_);
    ASSERT_GE(client.fd, 0) << client.error;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(30ms);
      client.Send(c.pieces[i]);
    }
    if (c.close_after) ::shutdown(client.fd, SHUT_WR);
    EXPECT_EQ(client.ReadToEnd(), c.answer);
    calls += c.links.size();
    const std::vector<std::string> all = resolver_.links();
    ASSERT_EQ(all.size(), calls);
    EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<long>(c.links.size()), all.end()), c.links);
  }
}

TEST_F(ResolveServiceTest, ThrowingResolverIsNotCountedAndTheNextClientIsServed) {
  auto service = StartService();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Ask("RESOLVE boom\n"), "");
  EXPECT_EQ(Ask("RESOLVE next\n"), "OK rtspt://127.0.0.1:8554/s/next\n");
  service->Stop();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("request failed: resolver broke"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped after 1 requests"), std::string::npos) << log;
}

TEST_F(ResolveServiceTest, ClientThatGaveUpDoesNotKillTheServer) {
  // SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL to the
  // closed client would end this process.
  const auto service = StartService();
  {
    const Client client(path_);
    client.Send("RESOLVE slow\n");
    ASSERT_TRUE(resolver_.WaitForCalls(1));
  }
  EXPECT_EQ(Ask("RESOLVE after\n"), "OK rtspt://127.0.0.1:8554/s/after\n");
}

TEST_F(ResolveServiceTest, StopReturnsPromptlyWhetherIdleOrHeldBySilentClients) {
  for (int clients = 0; clients <= 2; ++clients) {
    SCOPED_TRACE(clients);
    auto service = StartService();
    std::vector<std::unique_ptr<Client>> silent;
    // The first is accepted and sends nothing; the second waits in the queue.
    for (int i = 0; i < clients; ++i) silent.push_back(std::make_unique<Client>(path_, 1000));
    std::this_thread::sleep_for(50ms);
    const auto before = std::chrono::steady_clock::now();
    service->Stop();
    // Well below the 1 s after which a silent client is dropped anyway.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
  }
}

TEST_F(ResolveServiceTest, StartAndStopTwiceAndStopWithoutStartDoNothingMore) {
  ResolveService never_started(path_, [](const std::string&) { return ResolveResult{}; });
  never_started.Stop();
  auto service = StartService();
  service->Start();
  EXPECT_EQ(Ask("RESOLVE pass\n"), "PASS\n");
  service->Stop();
  service->Stop();
  EXPECT_FALSE(std::filesystem::exists(path_));
  service->Start();
  WaitForSocket();
  EXPECT_EQ(Ask("RESOLVE pass\n"), "PASS\n");
}

TEST_F(ResolveServiceTest, EmptyResolverIsAFailedCheck) {
  try {
    ResolveService service(path_, nullptr);
    FAIL() << "constructed";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("check failed: resolver_ != nullptr - ResolveService needs a resolver"),
              std::string::npos);
  }
}

TEST_F(ResolveServiceTest, StaleSocketIsReplacedAndLiveOneIsNeverTakenOver) {
  {
    // What a crashed process leaves: a socket file nobody listens on.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }
  ResolveService first(path_, [this](const std::string& link) { return resolver_(link); });
  first.Start();
  {
    // The stale file refuses connections until the service has replaced it.
    std::unique_ptr<Client> client;
    for (int i = 0; i < 500 && (client == nullptr || client->fd < 0); ++i) {
      if (client != nullptr) std::this_thread::sleep_for(10ms);
      client = std::make_unique<Client>(path_);
    }
    ASSERT_GE(client->fd, 0);
    client->Send("RESOLVE one\n");
    EXPECT_EQ(client->ReadToEnd(), "OK rtspt://127.0.0.1:8554/s/one\n");
  }
  RecordingResolver other;
  testing::internal::CaptureStderr();
  {
    ResolveService second(path_, [&](const std::string& link) { return other(link); });
    second.Start();
    std::this_thread::sleep_for(100ms);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(fmt::format("could not listen on the pipe's socket ({}); not listening", EADDRINUSE)), std::string::npos) << log;
  EXPECT_EQ(Ask("RESOLVE two\n"), "OK rtspt://127.0.0.1:8554/s/two\n");
  EXPECT_TRUE(other.links().empty());
}

TEST_F(ResolveServiceTest, FolderOpenToOthersIsRefused) {
  ::chmod(dir_.path().c_str(), 0755);
  testing::internal::CaptureStderr();
  {
    ResolveService service(path_, [this](const std::string& link) { return resolver_(link); });
    service.Start();
    std::this_thread::sleep_for(100ms);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(fmt::format("could not make the private pipe folder ({}); not listening", EACCES)), std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// Runs `body` in a child that takes another user's identity; its exit status.
int RunAsOtherUser(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(ResolveServiceTest, OtherUsersCannotReachTheSocketAndAreRefusedWhenTheyDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto service = StartService();
  // The folder keeps the other user out.
  EXPECT_EQ(RunAsOtherUser([&] {
              int error = 0;
              const int fd = pipe::ConnectPipe(path_.c_str(), 1000, &error);
              return fd < 0 && error == EACCES ? 0 : 1;
            }),
            0);
  // Past the folder (file access as root), the peer check still refuses it:
  // it is disconnected without an answer.
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunAsOtherUser([&] {
              ::setfsuid(0);
              int error = 0;
              const int fd = pipe::ConnectPipe(path_.c_str(), 1000, &error);
              if (fd < 0) return 2;
              static const char kRequest[] = "RESOLVE intruder\n";
              pipe::SendWithin(fd, kRequest, sizeof kRequest - 1, 1000);
              char answer[64];
              for (int i = 0; i < 50; ++i) {
                const ssize_t got = pipe::ReceiveWithin(fd, answer, sizeof answer, 100);
                if (got == 0) return 0;
                if (got > 0) return 3;
              }
              return 4;
            }),
            0);
  std::this_thread::sleep_for(50ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("refused a client of uid 65534"), std::string::npos) << log;
  EXPECT_TRUE(resolver_.links().empty());
}

TEST_F(ResolveServiceTest, CredentialsInLinksAreNotLogged) {
  const auto service = StartService();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Ask("RESOLVE https://user:secret@host/s/code\n"), "OK rtspt://127.0.0.1:8554/s/CODE\n");
  EXPECT_EQ(Ask("GET https://user:secret@host/\n"), "ERR unknown verb\n");
  // The 32 bytes logged of a bad line are cut from the cleaned line, so that
  // no part of a long password survives as text before a lost "@".
  EXPECT_EQ(Ask("GET https://user:abcdefghijklmnopqrstuvwxyz@host/\n"), "ERR unknown verb\n");
  EXPECT_EQ(Ask("GET /\x1b[2J\rforged\n"), "ERR unknown verb\n");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("abcde"), std::string::npos) << log;
  EXPECT_NE(log.find("https://host/s/code ->"), std::string::npos) << log;
  EXPECT_NE(log.find("unknown verb in 'GET https://host/'"), std::string::npos) << log;
  EXPECT_NE(log.find("unknown verb in 'GET /?[2J?forged'"), std::string::npos) << log;
}

TEST_F(ResolveServiceTest, StopOfAServiceThatNeverListenedLeavesTheLiveOneAlone) {
  const auto live = StartService();
  testing::internal::CaptureStderr();
  {
    // Same name: it cannot listen, and its Stop must not reach the live one.
    ResolveService second(path_, [](const std::string&) { return ResolveResult{}; });
    second.Start();
    std::this_thread::sleep_for(50ms);
    second.Stop();
  }
  // The live service has seen the second one's probe for a stale socket, an
  // empty connection; a connection from the Stop above would be a second
  // one, seen before this request.
  EXPECT_EQ(Ask("RESOLVE after\n"), "OK rtspt://127.0.0.1:8554/s/after\n");
  const std::string log = testing::internal::GetCapturedStderr();
  const std::size_t first = log.find("malformed request bytes=0");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("malformed request", first + 1), std::string::npos) << log;
}

class TcpResolveServiceTest : public ResolveServiceTest {
 protected:
  void SetUp() override {
    ResolveServiceTest::SetUp();
    testing::internal::CaptureStderr();
    service_ = std::make_unique<ResolveService>("tcp://127.0.0.1:0/",
                                                [this](const std::string& link) { return resolver_(link); });
    service_->Start();
    log_ = testing::internal::GetCapturedStderr();
    served_ = service_->served_pipe_name();
    ASSERT_TRUE(pipe::ParseTcpPipeName(served_.c_str(), &name_)) << served_;
    ASSERT_TRUE(pipe::IsTcpCallerName(name_)) << served_;
    token_.assign(name_.token, name_.token_length);
  }

  std::unique_ptr<ResolveService> service_;
  std::string log_;  // what Start logged
  std::string served_;
  pipe::TcpPipeName name_;
  std::string token_;
};

TEST_F(TcpResolveServiceTest, ServesOnAFreePortWithAFreshTokenNeverLogged) {
  EXPECT_NE(name_.port, 0U);
  EXPECT_NE(log_.find(fmt::format("listening tcp://127.0.0.1:{}/", name_.port)), std::string::npos) << log_;
  EXPECT_EQ(log_.find(token_), std::string::npos) << log_;
  ResolveService other("tcp://127.0.0.1:0/", [](const std::string&) { return ResolveResult{}; });
  other.Start();
  const std::string other_served = other.served_pipe_name();
  EXPECT_NE(other_served, served_);
  pipe::TcpPipeName other_name;
  ASSERT_TRUE(pipe::ParseTcpPipeName(other_served.c_str(), &other_name));
  EXPECT_NE(std::string(other_name.token, other_name.token_length), token_);
}

// A proof of the TCP form, made independently of the service's own code.
std::string Proof(const std::string& token, const std::string& label, const std::string& caller_nonce,
                  const std::string& server_nonce) {
  const std::string message = label + caller_nonce + server_nonce;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ::HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  std::string digits;
  for (unsigned int i = 0; i < length; ++i) digits += fmt::format("{:02x}", mac[i]);
  return digits;
}

enum class CallerProof { Right, LastDigitWrong, OtherToken, ServersOwn, TokenItself, Nothing };

// What the service sends first: its nonce and its proof, up to the line
// feed (what came with it stays at the end).
std::string ServerLine(const Client& client) {
  std::string line;
  char buffer[256];
  while (line.find('\n') == std::string::npos) {
    const ssize_t got = pipe::ReceiveWithin(client.fd, buffer, sizeof buffer, 1000);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line;
}

// Sends a caller nonce, then the caller's proof made with `token` and a
// request for `link`.
void ProveAndAsk(const Client& client, const std::string& token, const std::string& link) {
  const std::string caller(64, '5');
  client.Send(caller + "\n");
  const std::string server_line = ServerLine(client);
  ASSERT_GE(server_line.size(), 64U) << server_line;
  client.Send(Proof(token, "client", caller, server_line.substr(0, 64)) + "\nRESOLVE " + link + "\n");
}

TEST_F(TcpResolveServiceTest, AnswersOnlyCallersThatProveTheTokenAfterTheServerDid) {
  const std::string nonce(64, '7');
  const struct {
    const char* name;
    std::string nonce_line;
    bool server_proves;  // the nonce line has the right shape
    CallerProof proof;
    std::chrono::milliseconds pause = 0ms;  // before the proof line
    bool answered;
  } cases[] = {
      {"proof then request", nonce + "\n", true, CallerProof::Right, 0ms, true},
      {"proof a little later", nonce + "\n", true, CallerProof::Right, 30ms, true},
      {"last digit wrong", nonce + "\n", true, CallerProof::LastDigitWrong, 0ms, false},
      {"made with another token", nonce + "\n", true, CallerProof::OtherToken, 0ms, false},
      {"the server's proof sent back", nonce + "\n", true, CallerProof::ServersOwn, 0ms, false},
      {"the token instead of a proof", nonce + "\n", true, CallerProof::TokenItself, 0ms, false},
      {"proof after the caller's budget", nonce + "\n", true, CallerProof::Right, 400ms, false},
      {"no proof", nonce + "\n", true, CallerProof::Nothing, 0ms, false},
      {"the old token line with its request", token_ + "\nRESOLVE x\n", true, CallerProof::Nothing, 0ms, false},
      {"nonce in upper case", std::string(64, 'A') + "\n", false, CallerProof::Right, 0ms, false},
      {"nonce too short", nonce.substr(1) + "\n", false, CallerProof::Right, 0ms, false},
      {"request alone", "RESOLVE y\n", false, CallerProof::Nothing, 0ms, false},
  };
  testing::internal::CaptureStderr();
  std::size_t calls = 0;
  std::set<std::string> server_nonces;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client(name_);
    ASSERT_EQ(client.error, 0);
    client.Send(c.nonce_line);
    const std::string server_line = ServerLine(client);
    const bool shaped = server_line.size() == 130 && server_line[64] == ' ' && server_line.back() == '\n';
    if (c.server_proves) {
      ASSERT_TRUE(shaped) << server_line;
      const std::string caller = c.nonce_line.substr(0, 64);
      const std::string server = server_line.substr(0, 64);
      EXPECT_TRUE(server_nonces.insert(server).second) << "a server nonce came twice";
      EXPECT_EQ(server_line.substr(65, 64), Proof(token_, "server", caller, server));
      EXPECT_EQ(server_line.find(token_.substr(0, 16)), std::string::npos);
      std::string proof;
      switch (c.proof) {
        case CallerProof::Right: proof = Proof(token_, "client", caller, server); break;
        case CallerProof::LastDigitWrong:
          proof = Proof(token_, "client", caller, server);
          proof.back() = proof.back() == '0' ? '1' : '0';
          break;
        case CallerProof::OtherToken: proof = Proof(std::string(64, '0'), "client", caller, server); break;
        case CallerProof::ServersOwn: proof = server_line.substr(65, 64); break;
        case CallerProof::TokenItself: proof = token_; break;
        case CallerProof::Nothing: break;
      }
      std::this_thread::sleep_for(c.pause);
      if (!proof.empty()) client.Send(proof + "\nRESOLVE " + c.name + "\n");
    } else {
      EXPECT_FALSE(shaped) << server_line;
    }
    const std::string answer = server_line.substr(std::min(server_line.find('\n') + 1, server_line.size()));
    EXPECT_EQ(answer + client.ReadToEnd().value_or("(no end)"),
              c.answered ? fmt::format("OK rtspt://127.0.0.1:8554/s/{}\n", c.name) : "");
    calls += c.answered ? 1 : 0;
    ASSERT_EQ(resolver_.links().size(), calls);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("refused a client without the pipe's token"), std::string::npos) << log;
  EXPECT_EQ(log.find(token_.substr(0, 16)), std::string::npos) << log;
}

TEST_F(TcpResolveServiceTest, AFloodOfWrongTokensWritesAFewLinesAndTheOwnerIsStillServed) {
  std::string wrong = token_;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1'000; ++i) {
    const Client client(name_);
    ASSERT_EQ(client.error, 0);
    ProveAndAsk(client, wrong, "x");
    ASSERT_EQ(client.ReadToEnd(), "");
  }
  const Client owner(name_);
  ProveAndAsk(owner, token_, "a");
  EXPECT_EQ(owner.ReadToEnd(), "OK rtspt://127.0.0.1:8554/s/a\n");
  const std::string log = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = log.find("refused a client"); at != std::string::npos; at = log.find("refused a client", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1U);
  EXPECT_LE(lines, 10U) << "of 1000 refused connections";
}

TEST_F(TcpResolveServiceTest, StopReturnsPromptlyWithASilentCaller) {
  const Client silent(name_);
  std::this_thread::sleep_for(50ms);
  const auto before = std::chrono::steady_clock::now();
  service_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
}

TEST_F(ResolveServiceTest, TcpNamesOtherThanPortZeroWithoutTokenAreNotServed) {
  for (const char* name : {"tcp://127.0.0.1:5/", "tcp://127.0.0.1:0/ab", "tcp://localhost:0/", "TCP://127.0.0.1:0/"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    {
      ResolveService service(name, [](const std::string&) { return ResolveResult{}; });
      service.Start();
      std::this_thread::sleep_for(50ms);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("could not listen on the pipe's socket ({}); not listening", EINVAL)), std::string::npos) << log;
  }
}

}  // namespace
