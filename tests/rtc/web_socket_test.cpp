// The WebSocket: URL checks, forceClose in every state, the connect
// time-out and the message cap. Runs inside the test namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "lomund/rtc/log.h"
#include "lomund/rtc/web_socket.h"
#include "lomund/signal_server/server.h"
#include "lomund/test/signal_harness.h"

namespace lomund::rtc {
namespace {

using namespace std::chrono_literals;
using test::RawSignalSocket;

// Accepts TCP connections on 127.0.0.1 and never says a word.
class SilentListener {
 public:
  // The address is value-initialized, so sin_port stays 0 and bind lets the system pick a free
  // loopback port.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    // getsockname reads back which port bind picked, because the constructor never chose one
    // itself.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The serve thread starts last, after fd_ and port_ are set, because Serve polls fd_ from its
    // first round.
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set first, so Serve ends within one 20 ms poll round. The join comes before any
  // close, so the thread never polls a descriptor that is already closed.
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (const int client : clients_) ::close(client);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Waits until a client has sent something (a TLS hello, an HTTP request).
  bool WaitForBytes(std::chrono::milliseconds timeout) {
    // Checks bytes_ every 5 ms and returns on the first byte counted. A 10 s timeout therefore
    // costs only a few milliseconds once a client has spoken.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (bytes_.load() > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  // Each round waits up to 20 ms for a new connection, then checks every accepted client without
  // blocking. It reads and discards whatever came, so no TLS or HTTP handshake ever gets an
  // answer.
  void Serve() {
    while (!stop_) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 20) > 0) clients_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      for (const int client : clients_) {
        pollfd readable{client, POLLIN, 0};
        char buffer[4096];
        if (::poll(&readable, 1, 0) > 0) {
          // The zero-timeout poll plus MSG_DONTWAIT keep one quiet client from stalling the loop.
          // A closed peer reads 0 and adds nothing.
          const ssize_t got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
          if (got > 0) bytes_ += got;
        }
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the serve thread and read by WaitForBytes on the test thread, hence atomic. stop_
  // crosses threads the other way.
  std::atomic<long> bytes_{0};
  // Touched only by the serve thread until the destructor's join.
  std::vector<int> clients_;
  std::thread thread_;
};

// Each URL must make open throw std::invalid_argument with exactly the listed text. Returning
// normally adds a failure; an exception of another type escapes the loop and fails the test.
TEST(WebSocketUrl, RejectedUrls) {
  struct Case {
    const char* url;
    const char* error;
  };
  // The user-info case expects its message with the user info stripped out. Port 99999 is beyond
  // 16 bits, and x is not a number.
  const Case cases[] = {
      {"http://127.0.0.1/signal", "Invalid WebSocket scheme: http"},
      {"wss:///signal", "Invalid WebSocket URL: wss:///signal"},
      {"ws://user:hunter2@/signal", "Invalid WebSocket URL: ws:///signal"},
      {"ws://127.0.0.1:99999/signal", "Invalid WebSocket URL: ws://127.0.0.1:99999/signal"},
      {"ws://127.0.0.1:x/signal", "Invalid WebSocket URL: ws://127.0.0.1:x/signal"},
      {"/signal", "Invalid WebSocket URL: /signal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A fresh socket per case, so one rejected open leaves nothing behind for the next.
    WebSocket socket;
    try {
      socket.open(c.url);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

// The first open succeeds, so user info is dropped rather than refused. After upgrades are
// refused, the second open's error and the debug log must show the stripped URL and never the
// password.
TEST(WebSocketUrl, UserInfoIsIgnoredAndNeverShown) {
  test::RequireTestNamespace();
  signal_server::Server server({});
  test::LogCapture log(lomund::LogLevel::Debug);
  RawSignalSocket client;
  const std::string url = "ws://alice:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/signal?x=1";
  ASSERT_TRUE(client.Open(url));
  RawSignalSocket refused;
  server.RefuseUpgrades(503);
  EXPECT_FALSE(refused.Open(url));
  EXPECT_TRUE(refused.lastError().starts_with("WebSocket upgrade at ws://127.0.0.1:")) << refused.lastError();
  EXPECT_EQ(refused.lastError().find("hunter2"), std::string::npos);
  EXPECT_TRUE(log.Contains("ignoring the user info in the WebSocket URL ws://127.0.0.1:")) << log.text();
  EXPECT_FALSE(log.Contains("hunter2")) << log.text();
}

// Callbacks may come from the socket's own thread, so the counts are atomic and the error text is
// written under lock. Attach must run before open, or an early callback is missed.
struct ClosedCounter {
  std::atomic<int> closed{0};
  std::atomic<int> errors{0};
  std::mutex lock;
  std::string error;
  void Attach(WebSocket& socket) {
    socket.onClosed([this] { ++closed; });
    socket.onError([this](std::string text) {
      std::lock_guard hold(lock);
      error = std::move(text);
      ++errors;
    });
  }
  bool WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (closed.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Answers whether any close arrived, not how many; the tests check the count separately after
    // a pause.
    return closed.load() > 0;
  }
};

// In each state, forceClose must close at once and refuse sends. It must fire onClosed exactly
// once within 500 ms, and a second forceClose must add nothing.
TEST(WebSocket, ForceCloseInEveryStateClosesOnce) {
  test::RequireTestNamespace();
  signal_server::Server server({});
  SilentListener silent;

  struct Case {
    const char* state;
    std::string url;
    std::function<bool()> reached;  // true once the socket is in that state
    bool errorExpected;
  };
  std::atomic<bool> opened{false};
  // Reached means: resolving right after open; connecting after 200 ms. tls and upgrading once the
  // silent listener holds the client's first bytes, which it never answers. open after onOpen;
  // failed after 300 ms against port 1, by which time the socket has already reported its one
  // error.
  const std::vector<Case> cases = {
      {"resolving", "ws://localhost:9/signal", [] { return true; }, false},
      {"connecting", "ws://198.18.0.2:9/signal", [] { std::this_thread::sleep_for(200ms); return true; }, false},
      {"tls", fmt::format("wss://localhost:{}/signal", silent.port()), [&] { return silent.WaitForBytes(10s); }, false},
      {"upgrading", fmt::format("ws://127.0.0.1:{}/signal", silent.port()), [&] { return silent.WaitForBytes(10s); },
       false},
      {"open", server.SignalUrl(), [&] {
         // 400 rounds of 5 ms give onOpen about 2 s.
         for (int i = 0; i < 400 && !opened; ++i) std::this_thread::sleep_for(5ms);
         return opened.load();
       }, false},
      {"failed", "ws://127.0.0.1:1/signal", [] { std::this_thread::sleep_for(300ms); return true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // Each case's onOpen sets this shared flag, so it is cleared first.
    opened = false;
    ClosedCounter counter;
    WebSocket socket;
    counter.Attach(socket);
    socket.onOpen([&] { opened = true; });
    socket.open(c.url);
    ASSERT_TRUE(c.reached());
    // A failed socket may already have closed on its own, so zero closes is only required in the
    // other states.
    if (!c.errorExpected) {
      EXPECT_EQ(counter.closed.load(), 0);
    }
    // The clock starts after the state was reached, so the 500 ms bound measures the close alone.
    const auto before = std::chrono::steady_clock::now();
    socket.forceClose();
    EXPECT_TRUE(socket.isClosed());
    EXPECT_FALSE(socket.send(std::string("late")));
    ASSERT_TRUE(counter.WaitClosed(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    // The pauses around the second forceClose let any late or repeated onClosed land before the
    // count is checked.
    std::this_thread::sleep_for(200ms);
    socket.forceClose();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counter.closed.load(), 1);
    EXPECT_EQ(counter.errors.load(), c.errorExpected ? 1 : 0) << counter.error;
  }
}

// A callback of the socket's owner that throws on the network thread closes
// that socket, logged once; the program and other sockets go on.
TEST(WebSocket, ACallbackThatThrowsClosesOnlyItsOwnSocket) {
  test::RequireTestNamespace();
  std::atomic<int> warnings{0};
  // Counts only warnings containing the callback-threw text, so other log lines don't disturb the
  // expected single warning.
  InitLogger(LogLevel::Warning, [&](LogLevel, std::string message) {
    if (message.find("callback threw") != std::string::npos) ++warnings;
  });
  for (const bool in_open : {true, false}) {
    SCOPED_TRACE(in_open ? "onOpen throws" : "onMessage throws");
    warnings = 0;
    signal_server::Server server({});
    // A second, well-behaved connection on the same server that must keep working.
    RawSignalSocket steady;
    ASSERT_TRUE(steady.Open(server.SignalUrl()));

    WebSocket throwing;
    ClosedCounter counter;
    counter.Attach(throwing);
    // This replaces the onClosed handler Attach installed, so it counts by itself, then throws as
    // well. The warnings must still end at exactly one.
    throwing.onClosed([&] {
      ++counter.closed;
      throw std::runtime_error("and again");
    });
    throwing.onOpen([&] {
      if (in_open) throw std::runtime_error("owner bug");
    });
    throwing.onMessage([](message_variant) { throw std::logic_error("owner bug"); });
    throwing.open(server.SignalUrl());
    if (!in_open) {
      // Waits for both connections before injecting into the newest one, the throwing socket, so
      // its onMessage runs and throws.
      ASSERT_TRUE(server.WaitFor([](const auto& records) { return records.size() == 2; }, 5s));
      ASSERT_TRUE(server.InjectNewest(signal_server::Role::none, R"({"type":"ping"})"));
    }
    ASSERT_TRUE(counter.WaitClosed(5s));
    EXPECT_FALSE(throwing.isOpen());

    // Connection 0 is the steady socket, the first to connect. A ping reaching it shows the server
    // and the other client outlived the close.
    ASSERT_TRUE(server.Inject(server.Connections().at(0).id, R"({"type":"ping"})"));
    EXPECT_TRUE(steady.Next(5s).has_value());
    EXPECT_TRUE(steady.socket().isOpen());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counter.closed.load(), 1);
    EXPECT_EQ(warnings.load(), 1);
  }
  // Swaps in a logger that drops everything, because the old lambda refers to the local warnings
  // counter.
  InitLogger(LogLevel::Warning, [](LogLevel, std::string) {});
}

TEST(WebSocket, ConnectTimeOut) {
  test::RequireTestNamespace();
  SilentListener silent;
  WebSocket::Configuration config;
  // The silent listener accepts TCP but never answers the upgrade, so only this 300 ms limit can
  // end the open.
  config.connectionTimeout = 300ms;
  WebSocket socket(config);
  ClosedCounter counter;
  counter.Attach(socket);
  const auto start = std::chrono::steady_clock::now();
  socket.open(fmt::format("ws://127.0.0.1:{}/signal", silent.port()));
  ASSERT_TRUE(counter.WaitClosed(3s));
  // The lower bound sits 20 ms under the configured 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
  EXPECT_EQ(counter.error, "Connection timed out");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter.closed.load(), 1);
}

TEST(WebSocket, TextAndBinaryBothWaysAndTheMessageCap) {
  test::RequireTestNamespace();
  signal_server::Server server({});
  RawSignalSocket client;
  ASSERT_TRUE(client.Open(server.SignalUrl()));
  ASSERT_TRUE(client.SendText("hello"));
  ASSERT_TRUE(client.socket().send(binary{std::byte{1}, std::byte{2}}));
  // The binary frame was sent after the text, so once it is recorded both frames are there.
  ASSERT_TRUE(server.WaitForFrame([](const auto&, const auto& frame) { return frame.binary; }, 2s));
  const auto frames = server.Connections().at(0).frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, "hello");
  // Built with an explicit length of 2, so the string holds exactly the bytes 1 and 2.
  EXPECT_EQ(frames[1].data, std::string("\x01\x02", 2));

  // 256 * 1024 = 262144 bytes, exactly at the cap, is still delivered.
  ASSERT_TRUE(server.InjectNewest(signal_server::Role::none, std::string(256 * 1024, 'a')));
  const auto at_cap = client.Next(2s);
  ASSERT_TRUE(at_cap.has_value());  // exactly 256 KiB still passes (not JSON: null)
  // One byte over the cap must close the client with an error, and close it once.
  ASSERT_TRUE(server.InjectNewest(signal_server::Role::none, std::string(256 * 1024 + 1, 'a')));
  EXPECT_TRUE(client.WaitClosed(2s));
  EXPECT_NE(client.lastError(), "");
  EXPECT_EQ(client.closedCount(), 1);
}

TEST(WebSocket, PingsOnlyWhenIdle) {
  test::RequireTestNamespace();
  signal_server::Server server({});
  WebSocket::Configuration config;
  config.pingInterval = 200ms;
  WebSocket socket(config);
  std::atomic<bool> opened{false};
  socket.onOpen([&] { opened = true; });
  socket.open(server.SignalUrl());
  for (int i = 0; i < 400 && !opened; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(opened);

  // Twelve sends 50 ms apart keep the socket busy for 600 ms. Every gap is shorter than the 200 ms
  // interval.
  for (int i = 0; i < 12; ++i) {  // busy for 600 ms: no ping
    ASSERT_TRUE(socket.send(std::string("{}")));
    std::this_thread::sleep_for(50ms);
  }
  // Waits until all 12 frames are recorded, so the ping count below reflects the whole busy
  // stretch.
  ASSERT_TRUE(server.WaitFor([](const auto& records) { return records.at(0).frames.size() == 12; }, 2s));
  EXPECT_EQ(server.Connections().at(0).pings, 0u);

  std::this_thread::sleep_for(700ms);  // idle: a ping about every 200 ms
  const std::size_t pings = server.Connections().at(0).pings;
  EXPECT_GE(pings, 2u);
  // 700 ms idle at 200 ms gives about three pings; 2 to 4 leaves room for timing.
  EXPECT_LE(pings, 4u);
  EXPECT_TRUE(socket.isOpen());
}

}  // namespace
}  // namespace lomund::rtc
