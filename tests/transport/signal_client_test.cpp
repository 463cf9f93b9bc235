// The signal client against the test signal server, in-process on
// 127.0.0.1, inside the test namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "lomund/signal_server/server.h"
#include "lomund/test/background_process.h"
#include "lomund/test/signal_harness.h"
#include "lomund/test/temp_dir.h"
#include "lomund/transport/signal_client.h"

namespace lomund::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using signal_server::Role;
using signal_server::Server;
using signal_server::ServerOptions;
using test::LogCapture;

constexpr char kSecret[] = "S3CRET0000000000000000000000SEKR";

SignalConfig HostConfig(const std::string& url, const std::string& token = "TOKEN0000001") {
  return SignalConfig{url, token, kSecret, "", "", std::nullopt};
}

ServerOptions NoGrace() {
  ServerOptions options;
  options.grace = std::chrono::milliseconds(0);
  return options;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

std::chrono::milliseconds TimeOf(const std::function<void()>& action) {
  const auto start = Clock::now();
  action();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class SignalClientLive : public testing::Test {
 protected:
  void SetUp() override { test::RequireTestNamespace(); }
  Server server_{NoGrace()};
};

TEST_F(SignalClientLive, BackOffGapsThenImmediateReconnectAfterRegistration) {
  {
    // The first connection of a process pays for starting the network thread
    // and the resolver; the gaps below should measure only the back-off.
    test::RawSignalSocket warm_up;
    ASSERT_TRUE(warm_up.Open(server_.SignalUrl()));
  }
  ASSERT_TRUE(server_.WaitForAttempts(1, 2s));
  server_.RefuseUpgrades(503);
  auto client = CreateHostSignalClient(HostConfig(server_.SignalUrl()));
  client->Start();
  ASSERT_TRUE(server_.WaitForAttempts(5, 10s));
  server_.RefuseUpgrades(0);
  const auto accepts = server_.Accepts();
  // Never sooner than the back-off; later only by what a busy machine adds
  // to a refused attempt, well short of the next step's gap.
  const std::chrono::milliseconds expected[] = {500ms, 1000ms, 1500ms};
  for (int gap = 0; gap < 3; ++gap) {
    const auto measured = std::chrono::duration_cast<std::chrono::milliseconds>(accepts[gap + 2] - accepts[gap + 1]);
    EXPECT_GE(measured, expected[gap] - 150ms) << "gap " << gap;
    EXPECT_LT(measured, expected[gap] + 1500ms) << "gap " << gap;
  }
  ASSERT_TRUE(Eventually([&] { return client->IsRegistered(); }, 5s));
  const std::uint64_t reconnects = client->Reconnects();
  EXPECT_GE(reconnects, 3u);

  const std::size_t before = server_.Accepts().size();
  const auto dropped = Clock::now();
  server_.DropAll();
  ASSERT_TRUE(server_.WaitForAttempts(before + 1, 2s));
  EXPECT_LT(server_.Accepts().at(before) - dropped, 400ms);  // at once, not after the first 500 ms back-off
  ASSERT_TRUE(Eventually([&] { return client->IsRegistered(); }, 2s));
  EXPECT_EQ(client->Reconnects(), reconnects + 1);
}

TEST_F(SignalClientLive, RefusalStopsReconnecting) {
  auto owner = CreateHostSignalClient(HostConfig(server_.SignalUrl()));
  owner->Start();
  ASSERT_TRUE(Eventually([&] { return owner->IsRegistered(); }, 5s));

  SignalConfig thief = HostConfig(server_.SignalUrl());
  thief.secret = "ANOTHERSECRET";
  auto refused = CreateHostSignalClient(thief);
  std::atomic<int> refusals{0};
  std::string reason;
  refused->OnRefused([&](const std::string& why) {
    reason = why;
    ++refusals;
  });
  const std::size_t before = server_.Accepts().size();
  refused->Start();
  ASSERT_TRUE(Eventually([&] { return refusals.load() == 1; }, 5s));
  EXPECT_EQ(reason, "token in use");
  // The server closes after "error"; the client then makes no new attempt.
  ASSERT_TRUE(server_.WaitFor(
      [](const auto& records) {
        return std::count_if(records.begin(), records.end(), [](const auto& r) { return !r.open; }) == 1;
      },
      2s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_.Accepts().size(), before + 1);
  EXPECT_EQ(refused->Reconnects(), 0u);
  EXPECT_FALSE(refused->IsRegistered());
  EXPECT_TRUE(owner->IsRegistered());
  refused->Start();  // still "running": nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_.Accepts().size(), before + 1);
  EXPECT_LT(TimeOf([&] { refused->Stop(); }), 100ms);
}

TEST_F(SignalClientLive, WithheldRegistrationStaysConnectedAndUnregistered) {
  server_.WithholdRegistration(true);
  auto client = CreateHostSignalClient(HostConfig(server_.SignalUrl()));
  EXPECT_FALSE(client->SendAnswer("v=0"));  // before Start
  client->Start();
  ASSERT_TRUE(server_.WaitForConnection(Role::host, 5s).has_value());
  std::this_thread::sleep_for(1000ms);
  EXPECT_FALSE(client->IsRegistered());
  EXPECT_EQ(client->Reconnects(), 0u);
  EXPECT_EQ(server_.Accepts().size(), 1u);
}

TEST_F(SignalClientLive, SendBeforeOpenIsFalse) {
  server_.NeverAnswerUpgrade(true);
  auto viewer = CreateViewerSignalClient({server_.SignalUrl(), "TOKEN0000001", "", "", "", std::nullopt});
  viewer->Start();
  ASSERT_TRUE(server_.WaitForAttempts(1, 5s));
  EXPECT_FALSE(viewer->SendAnswer("v=0"));
  EXPECT_FALSE(viewer->IsRegistered());
}

TEST_F(SignalClientLive, StopIsQuickInEveryPhase) {
  {
    SCOPED_TRACE("back-off pause");
    server_.RefuseUpgrades(503);
    auto client = CreateHostSignalClient(HostConfig(server_.SignalUrl()));
    client->Start();
    ASSERT_TRUE(server_.WaitForAttempts(2, 5s));  // now in the 1000 ms pause
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(TimeOf([&] { client->Stop(); }), 100ms);
    server_.RefuseUpgrades(0);
  }
  {
    SCOPED_TRACE("open connection");
    auto client = CreateHostSignalClient(HostConfig(server_.SignalUrl(), "TOKEN0000002"));
    client->Start();
    ASSERT_TRUE(Eventually([&] { return client->IsRegistered(); }, 5s));
    EXPECT_LT(TimeOf([&] { client->Stop(); }), 100ms);
    EXPECT_FALSE(client->IsRegistered());
    client->Stop();  // a second Stop does nothing
  }
  {
    SCOPED_TRACE("upgrade never answered");
    server_.NeverAnswerUpgrade(true);
    const std::size_t before = server_.Accepts().size();
    auto client = CreateHostSignalClient(HostConfig(server_.SignalUrl(), "TOKEN0000003"));
    client->Start();
    ASSERT_TRUE(server_.WaitForAttempts(before + 1, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(TimeOf([&] { client->Stop(); }), 100ms);
    server_.NeverAnswerUpgrade(false);
  }
}

TEST_F(SignalClientLive, ViewerGetsMediaAndOffer) {
  SignalConfig host_config = HostConfig(server_.SignalUrl());
  host_config.media = StreamMedia{1280, 720, 30, 6000, 48000, 2, 128, "1190"};
  auto host = CreateHostSignalClient(host_config);
  std::mutex lock;
  std::vector<std::string> host_events;
  host->OnPeer([&](const std::string& peer, const PeerIdentity& who) {
    std::lock_guard hold(lock);
    host_events.push_back("peer " + peer + " " + who.userId + "/" + who.displayName);
    EXPECT_TRUE(host->SendOffer(peer, "v=0 offer"));
  });
  host->OnAnswer([&](const std::string& peer, const std::string& sdp) {
    std::lock_guard hold(lock);
    host_events.push_back("answer " + peer + " " + sdp);
  });
  host->Start();
  ASSERT_TRUE(Eventually([&] { return host->IsRegistered(); }, 5s));

  auto viewer = CreateViewerSignalClient({server_.SignalUrl(), "TOKEN0000001", "", "usr_1", "Ann", std::nullopt});
  std::optional<StreamMedia> media;
  std::string offer;
  viewer->OnMedia([&](const StreamMedia& got) {
    std::lock_guard hold(lock);
    media = got;
  });
  viewer->OnOffer([&](const std::string& sdp) {
    std::lock_guard hold(lock);
    offer = sdp;
  });
  viewer->Start();
  ASSERT_TRUE(Eventually([&] { std::lock_guard hold(lock); return !offer.empty(); }, 5s));
  EXPECT_TRUE(viewer->IsRegistered());
  EXPECT_EQ(offer, "v=0 offer");
  EXPECT_EQ(media, host_config.media);
  EXPECT_FALSE(viewer->SendAnswer("bad \xC3\x28"));  // not UTF-8: nothing goes out
  EXPECT_TRUE(viewer->SendAnswer("v=0 answer"));
  ASSERT_TRUE(Eventually([&] { std::lock_guard hold(lock); return host_events.size() == 2; }, 5s));
  EXPECT_EQ(host_events[0], "peer p1 usr_1/Ann");
  EXPECT_EQ(host_events[1], "answer p1 v=0 answer");
  const auto viewer_record = server_.WaitForConnection(Role::viewer, 1s);
  ASSERT_TRUE(viewer_record.has_value());
  EXPECT_EQ(viewer_record->frames.size(), 2u);  // "join" and the one good answer
}

TEST_F(SignalClientLive, SecretsNeverReachTheLog) {
  LogCapture log(LogLevel::Trace);
  {
    auto host = CreateHostSignalClient(HostConfig(server_.SignalUrl()));
    host->Start();
    ASSERT_TRUE(Eventually([&] { return host->IsRegistered(); }, 5s));
    SignalConfig thief = HostConfig(server_.SignalUrl());
    thief.secret = "THIEFSECRET";
    auto refused = CreateHostSignalClient(thief);
    refused->Start();
    ASSERT_TRUE(server_.WaitForFrame([](const auto&, const auto& f) { return f.data.find("THIEF") != f.data.npos; },
                                     5s));
    std::this_thread::sleep_for(200ms);
  }
  {
    auto bad_url = CreateHostSignalClient(HostConfig("wsx://alice:hunter2@example.invalid/signal"));
    bad_url->Start();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(log.Contains("could not open wsx://example.invalid/signal: Invalid WebSocket scheme: wsx")) << log.text();
  EXPECT_TRUE(log.Contains("refused: token in use")) << log.text();
  EXPECT_FALSE(log.Contains(kSecret)) << log.text();
  EXPECT_FALSE(log.Contains("THIEFSECRET")) << log.text();
  EXPECT_FALSE(log.Contains("hunter2")) << log.text();
}

TEST_F(SignalClientLive, SecureConnectionsVerifyCertificateAndName) {
  test::TempDir dir;
  const auto certificates = test::MakeTestCertificates(dir.path());
  ServerOptions options = NoGrace();
  options.tlsCert = certificates.serverCert.string();
  options.tlsKey = certificates.serverKey.string();
  Server tls_server(options);
  {
    SCOPED_TRACE("right name, known CA");
    test::ScopedEnv ca("SSL_CERT_FILE", certificates.caCert.string());
    auto client = CreateHostSignalClient(HostConfig(tls_server.SignalUrl("localhost")));
    client->Start();
    EXPECT_TRUE(Eventually([&] { return client->IsRegistered(); }, 10s));
  }
  {
    SCOPED_TRACE("wrong name");
    test::ScopedEnv ca("SSL_CERT_FILE", certificates.caCert.string());
    LogCapture log(LogLevel::Debug);
    auto client = CreateHostSignalClient(HostConfig(tls_server.SignalUrl("127.0.0.1"), "TOKEN0000002"));
    client->Start();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(client->IsRegistered());
    client->Stop();
    EXPECT_TRUE(log.Contains("socket error: TLS handshake with 127.0.0.1 failed")) << log.text();
  }
  {
    SCOPED_TRACE("unknown CA");
    test::TempDir other;
    const auto stranger = test::MakeTestCertificates(other.path());
    test::ScopedEnv ca("SSL_CERT_FILE", stranger.caCert.string());
    LogCapture log(LogLevel::Debug);
    auto client = CreateHostSignalClient(HostConfig(tls_server.SignalUrl("localhost"), "TOKEN0000003"));
    client->Start();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(client->IsRegistered());
    client->Stop();
    EXPECT_TRUE(log.Contains("socket error: TLS handshake with localhost failed")) << log.text();
  }
  // Only the first client ever registered.
  const auto hosts = tls_server.Connections();
  EXPECT_EQ(std::count_if(hosts.begin(), hosts.end(), [](const auto& r) { return r.role == Role::host; }), 1);
}

// Each way of not reaching the server is told apart, and said at warn once
// however often the client tries again; a new reason is said again. The rows
// run side by side: "no answer" takes the connect time-out of 30 s.
TEST_F(SignalClientLive, SaysWhyTheServerCannotBeReachedOncePerReason) {
  test::TempDir dir;
  const auto certificates = test::MakeTestCertificates(dir.path());
  const std::uint16_t closed_port = test::FreePort("127.0.0.1");
  server_.NeverAnswerUpgrade(true);
  struct Row {
    std::string url;
    SignalFailure expected;
  };
  const std::vector<Row> rows = {
      {fmt::format("ws://127.0.0.1:{}/signal", closed_port), SignalFailure::refused},
      {"ws://signal.nosuch.invalid/signal", SignalFailure::no_such_host},
      {server_.SignalUrl(), SignalFailure::no_answer},
  };
  LogCapture log(LogLevel::Info);
  std::vector<std::unique_ptr<SignalClient>> clients;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    clients.push_back(CreateHostSignalClient(HostConfig(rows[i].url, fmt::format("TOKEN000001{}", i))));
    clients.back()->Start();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].url);
    EXPECT_TRUE(Eventually([&] { return clients[i]->Failure() == rows[i].expected; }, 60s))
        << SignalFailureText(clients[i]->Failure());
  }
  // Refused, then a server with a certificate nobody trusts on that port.
  const std::string secure_url = fmt::format("wss://localhost:{}/signal", closed_port);
  auto changing = CreateHostSignalClient(HostConfig(secure_url, "TOKEN0000020"));
  changing->Start();
  EXPECT_TRUE(Eventually([&] { return changing->Reconnects() >= 3; }, 20s));
  EXPECT_EQ(changing->Failure(), SignalFailure::refused);
  {
    ServerOptions options = NoGrace();
    options.port = closed_port;
    options.tlsCert = certificates.serverCert.string();
    options.tlsKey = certificates.serverKey.string();
    Server untrusted(options);
    const std::uint64_t tried = changing->Reconnects();
    EXPECT_TRUE(Eventually([&] { return changing->Reconnects() >= tried + 2; }, 20s));
    EXPECT_EQ(changing->Failure(), SignalFailure::certificate_not_trusted);
  }
  for (auto& client : clients) client->Stop();
  changing->Stop();

  // Lines at warn that say it.
  const auto said = [&](const std::string& url, std::string_view words) {
    const std::string text = fmt::format("cannot reach the signal server at {}: {} (", url, words);
    std::istringstream lines(log.text());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos && line.find(" warn ") != std::string::npos) ++count;
    }
    return count;
  };
  EXPECT_EQ(said(rows[0].url, "refused"), 1) << log.text();
  EXPECT_EQ(said(rows[1].url, "no such host"), 1) << log.text();
  EXPECT_EQ(said(rows[2].url, "no answer"), 1) << log.text();
  EXPECT_EQ(said(secure_url, "refused"), 1) << log.text();
  EXPECT_EQ(said(secure_url, "certificate not trusted"), 1) << log.text();
}

}  // namespace
}  // namespace lomund::transport
