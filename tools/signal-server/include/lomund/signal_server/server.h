// The development and test signal server: WebSocket at "/signal" and a page
// folder over HTTP on one port, with records, fault switches and bounded
// waits for tests that run it in-process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lomund/signal_server/router.h"

namespace lomund::signal_server {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 binds any free port
  std::chrono::milliseconds grace{3000};
  bool holdJoins = false;
  std::string pageDir;  // served over plain HTTP when set
  std::string tlsCert;  // PEM chain and key: serve TLS (wss://, https://)
  std::string tlsKey;
  // Keep the records of connections, frames and accepts (tests); a long-running
  // server turns this off.
  bool keepRecords = true;
};

struct FrameRecord {
  std::chrono::steady_clock::time_point time;
  bool binary = false;
  std::string data;
  std::optional<nlohmann::json> json;  // when the text is a JSON object
};

struct ConnectionRecord {
  ConnectionId id = 0;
  Role role = Role::none;
  std::string token;
  std::string peer;
  bool open = true;
  std::vector<FrameRecord> frames;
};

class Server {
 public:
  // Binds and starts serving on a thread of its own. Throws when it cannot
  // bind or load the TLS files.
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT/signal" (or wss://HOST:PORT/signal).
  std::string SignalUrl(const std::string& host = "127.0.0.1") const;
  // Stops serving and joins the thread; the destructor does it too.
  void Stop();

  // Fault switches, settable and clearable at any time.
  void RefuseUpgrades(unsigned status);  // 0 clears
  void CloseAfterAccept(bool enabled);
  void NeverAnswerUpgrade(bool enabled);
  void WithholdRegistration(bool enabled);
  void DelayRouting(std::chrono::milliseconds delay);
  // Closes every connection now, without a closing handshake.
  void DropAll();
  // Sends a frame to a connection; false when it is not open.
  bool Inject(ConnectionId connection, const std::string& data, bool binary = false);
  // Same, to the newest open connection of a role.
  bool InjectNewest(Role role, const std::string& data, bool binary = false);

  // Records.
  std::vector<ConnectionRecord> Connections() const;
  std::vector<std::chrono::steady_clock::time_point> Accepts() const;

  // Bounded waits; false or nothing on time-out.
  bool WaitForAttempts(std::size_t count, std::chrono::milliseconds timeout) const;
  std::optional<ConnectionRecord> WaitForConnection(Role role, std::chrono::milliseconds timeout) const;
  std::optional<FrameRecord> WaitForFrame(const std::function<bool(const ConnectionRecord&, const FrameRecord&)>& match,
                                          std::chrono::milliseconds timeout) const;
  // Waits until a condition over the records holds.
  bool WaitFor(const std::function<bool(const std::vector<ConnectionRecord>&)>& condition,
               std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lomund::signal_server
