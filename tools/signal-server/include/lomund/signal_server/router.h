// The signal server's routing between a share's host and its viewers,
// independent of sockets: frames come in, messages and closes go out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lomund::signal_server {

using ConnectionId = std::uint64_t;

enum class Role { none, host, viewer };
std::string_view RoleName(Role role);

// Where the router's decisions go.
class Outbox {
 public:
  virtual ~Outbox() = default;
  // One text frame to a connection.
  virtual void Send(ConnectionId connection, std::string text) = 0;
  // One text frame to a connection that carries what `sender` sent: it is
  // charged to the sender, which is closed, rather than the receiver, when
  // its frames would take more than its share of the receiver's queue.
  virtual void Forward(ConnectionId connection, std::string text, ConnectionId sender) = 0;
  // Closes a connection once what was sent before has gone out.
  virtual void Close(ConnectionId connection) = 0;
  // Calls Router::Expire(token, generation) after the grace period.
  virtual void ScheduleExpiry(const std::string& token, std::uint64_t generation) = 0;
};

struct RouterOptions {
  // How long a share outlives its host's connection. Zero ends it at once.
  std::chrono::milliseconds grace{3000};
  // A join for a share without a host waits for one instead of failing.
  bool holdJoins = false;
};

class Router {
 public:
  struct Connection {
    Role role = Role::none;
    std::string token;
    std::string peer;  // viewers, once joined
    // Viewers: offers routed to it and not answered yet. Only an answer to
    // an offer is routed to the host.
    std::uint32_t unanswered_offers = 0;
    bool refused = false;  // answered with "error"; closing
  };

  Router(Outbox& outbox, RouterOptions options);

  void Opened(ConnectionId connection);
  // One frame from a connection. Anything that is not a message of the
  // connection's role is ignored; refusals are answered with "error" and a
  // close. Returns the parsed message, if the text was a JSON object.
  std::optional<nlohmann::json> Frame(ConnectionId connection, std::string_view data, bool binary);
  void Closed(ConnectionId connection);
  void Expire(const std::string& token, std::uint64_t generation);

  // Withholds "hosting" and "joined" (registration still happens).
  void WithholdRegistration(bool withhold) { withhold_registration_ = withhold; }

  const Connection* Find(ConnectionId connection) const;

 private:
  struct Share {
    std::string secret;
    std::optional<nlohmann::json> media;
    std::optional<ConnectionId> host;
    std::set<ConnectionId> viewers;  // joined
    std::vector<ConnectionId> held;  // waiting for a host
    std::uint64_t generation = 0;
  };

  void Host(ConnectionId connection, Connection& state, const nlohmann::json& message);
  void Join(ConnectionId connection, Connection& state, const nlohmann::json& message);
  void Admit(ConnectionId connection, Share& share, const nlohmann::json& join);
  void Offer(Connection& state, const nlohmann::json& message);
  void Answer(ConnectionId connection, Connection& state, const nlohmann::json& message);
  void Deny(Connection& state, const nlohmann::json& message);
  void Refuse(ConnectionId connection, std::string_view reason);
  void Reply(ConnectionId connection, const nlohmann::json& message);
  std::optional<ConnectionId> ViewerOf(const Connection& host, const nlohmann::json& message) const;

  Outbox& outbox_;
  const RouterOptions options_;
  bool withhold_registration_ = false;
  std::map<ConnectionId, Connection> connections_;
  std::map<std::string, Share> shares_;
  std::map<std::string, ConnectionId> peers_;
  // Joins that arrived with --hold-joins before their host, with the message.
  std::map<ConnectionId, nlohmann::json> held_joins_;
  std::uint64_t next_peer_ = 1;
};

}  // namespace lomund::signal_server
