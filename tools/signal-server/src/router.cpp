/*
 * Keeps the signalling state for WebSocket connections: each connection's role (none, host or
 * viewer), the shares that hosts open under a token, and a short peer name for every admitted
 * viewer. Frame is the entry point for every text frame; it parses the JSON and dispatches by the
 * sender's role and the message "type" to Host, Join, Offer, Deny or Answer, which write through
 * the Outbox. Closed and Expire take state down again, and a per-share generation counter lets an
 * expiry scheduled for an older host do nothing once the share changed.
 */
#include "lomund/signal_server/router.h"

#include <openssl/crypto.h>

#include "lomund/json_depth.h"
#include "lomund/log.h"
#include "lomund/log_text.h"

namespace lomund::signal_server {
namespace {

using nlohmann::json;

// A string member, or nothing when it is missing or of another type.
std::optional<std::string> StringMember(const json& message, const char* name) {
  // Callers pass only objects: Frame rejects anything else before routing.
  const auto member = message.find(name);
  if (member == message.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The length check comes first because CRYPTO_memcmp needs equal lengths; it then compares in time
// that does not depend on where the bytes differ.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Compact output without escaping non-ASCII; invalid UTF-8 is replaced rather than making dump
// throw.
std::string Write(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Role::none, and any value outside the enum, fall through to "none".
std::string_view RoleName(Role role) {
  switch (role) {
    case Role::host:
      return "host";
    case Role::viewer:
      return "viewer";
    case Role::none:
      break;
  }
  return "none";
}

// Only a reference to the outbox is kept, so it must outlive the router.
Router::Router(Outbox& outbox, RouterOptions options) : outbox_(outbox), options_(options) {}

// The pointer stays valid only until Closed erases that connection's entry.
const Router::Connection* Router::Find(ConnectionId connection) const {
  const auto found = connections_.find(connection);
  return found == connections_.end() ? nullptr : &found->second;
}

// operator[] adds a default Connection (role none) and leaves an existing entry as it is.
void Router::Opened(ConnectionId connection) { connections_[connection]; }

// Returns the parsed message so the caller can record it, or nothing for an unknown connection, a
// binary frame, JSON nested too deeply (checked before parsing), text that does not parse, or a
// value that is not an object.
std::optional<json> Router::Frame(ConnectionId connection, std::string_view data, bool binary) {
  const auto found = connections_.find(connection);
  if (found == connections_.end() || binary || JsonNestsDeeperThan(data)) return std::nullopt;
  json message = json::parse(data, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  Connection& state = found->second;
  // A refused connection's frames are still returned for the records but are not routed.
  if (state.refused) return message;
  // A missing or non-string type becomes "", which matches no branch below.
  const std::string type = StringMember(message, "type").value_or("");
  LOMUND_LOG_DEBUG("connection {} ({}) sent a {} message", connection, RoleName(state.role), OutsideTextForLog(type));
  // Unregistered connections may only host or join, hosts may only offer or deny, and viewers may
  // answer only once admitted: a held viewer has role viewer but an empty peer name.
  if (state.role == Role::none) {
    if (type == "host") {
      Host(connection, state, message);
    } else if (type == "join") {
      Join(connection, state, message);
    }
  } else if (state.role == Role::host) {
    if (type == "offer") {
      Offer(state, message);
    } else if (type == "deny") {
      Deny(state, message);
    }
  } else if (type == "answer" && !state.peer.empty()) {
    Answer(connection, state, message);
  }
  return message;
}

// Needs a non-empty token and secret. The first host of a token, or of a share created only by
// held joins (its secret is empty), sets the secret; a later host must present the same secret and
// then takes the share over from the current host.
void Router::Host(ConnectionId connection, Connection& state, const json& message) {
  const auto token = StringMember(message, "token");
  const auto secret = StringMember(message, "secret");
  if (!token || token->empty() || !secret || secret->empty()) return;
  const auto media = message.find("media");
  auto [entry, created] = shares_.try_emplace(*token);
  Share& share = entry->second;
  if (created || share.secret.empty()) {
    share.secret = *secret;
  } else if (!SameSecret(share.secret, *secret)) {
    LOMUND_LOG_INFO("connection {} refused: token {} in use", connection, OutsideTextForLog(*token));
    Refuse(connection, "token in use");
    return;
  }
  if (share.host && *share.host != connection) {
    LOMUND_LOG_INFO("connection {} replaces connection {} as host of {}", connection, *share.host,
                    OutsideTextForLog(*token));
    // Setting the old host's role to none first makes its later Closed skip the share, which now
    // belongs to this connection.
    connections_[*share.host].role = Role::none;
    outbox_.Close(*share.host);
  }
  // Media is replaced or cleared on every host message, so hosting again without media drops the
  // earlier value.
  share.media = media == message.end() ? std::nullopt : std::optional<json>(*media);
  share.host = connection;
  // Bumping the generation makes an expiry scheduled when an earlier host closed find a mismatch
  // in Expire and do nothing.
  ++share.generation;
  state.role = Role::host;
  state.token = *token;
  LOMUND_LOG_INFO("connection {} hosts {}", connection, OutsideTextForLog(*token));
  if (!withhold_registration_) Reply(connection, {{"type", "hosting"}});
  // The held list is emptied before admitting; a held id whose stored join is gone is skipped.
  const std::vector<ConnectionId> held = std::exchange(share.held, {});
  for (const ConnectionId viewer : held) {
    const auto join = held_joins_.find(viewer);
    if (join == held_joins_.end()) continue;
    // The join is moved out before erase destroys the map entry.
    const json waiting = std::move(join->second);
    held_joins_.erase(join);
    Admit(viewer, share, waiting);
  }
}

// Only a missing token stops a join. The role is set to viewer before the outcome is known, so
// even a refused joiner is a viewer.
void Router::Join(ConnectionId connection, Connection& state, const json& message) {
  const auto token = StringMember(message, "token");
  if (!token) return;
  const auto share = shares_.find(*token);
  state.role = Role::viewer;
  state.token = *token;
  if (share != shares_.end() && share->second.host) {
    Admit(connection, share->second, message);
  } else if (options_.holdJoins) {
    LOMUND_LOG_INFO("connection {} waits for a host of {}", connection, OutsideTextForLog(*token));
    // shares_[] may create a share with no host and no secret just to hold this viewer.
    shares_[*token].held.push_back(connection);
    held_joins_[connection] = message;
  } else {
    LOMUND_LOG_INFO("connection {} refused: no share {}", connection, OutsideTextForLog(*token));
    Refuse(connection, "no such share");
  }
}

void Router::Admit(ConnectionId connection, Share& share, const json& join) {
  Connection& state = connections_[connection];
  // The counter only grows, so a name is never reused while the router lives; with the counter at
  // 7 the viewer becomes "p7" and the next one "p8".
  state.peer = "p" + std::to_string(next_peer_++);
  peers_[state.peer] = connection;
  share.viewers.insert(connection);
  LOMUND_LOG_INFO("connection {} joins {} as {}", connection, OutsideTextForLog(state.token), state.peer);
  if (!withhold_registration_) {
    json joined = {{"type", "joined"}};
    if (share.media) joined["media"] = *share.media;
    Reply(connection, joined);
  }
  json peer = {{"type", "peer"}, {"peer", state.peer}};
  for (const char* member : {"identity", "displayName"}) {
    if (const auto value = StringMember(join, member)) peer[member] = *value;
  }
  // The viewer is named as sender, so bytes waiting at the host are charged to the viewer.
  outbox_.Forward(*share.host, Write(peer), connection);
}

// The named peer must be a live viewer of the same token as the host, so a host cannot reach
// viewers of another share.
std::optional<ConnectionId> Router::ViewerOf(const Connection& host, const json& message) const {
  const auto peer = StringMember(message, "peer");
  if (!peer) return std::nullopt;
  const auto found = peers_.find(*peer);
  if (found == peers_.end()) return std::nullopt;
  const Connection& viewer = connections_.at(found->second);
  if (viewer.role != Role::viewer || viewer.token != host.token) return std::nullopt;
  return found->second;
}

// Each forwarded offer is counted on the viewer so that Answer forwards at most one answer per
// offer.
void Router::Offer(Connection& state, const json& message) {
  const auto viewer = ViewerOf(state, message);
  const auto sdp = StringMember(message, "sdp");
  if (!viewer || !sdp) return;
  ++connections_.at(*viewer).unanswered_offers;
  outbox_.Send(*viewer, Write({{"type", "offer"}, {"sdp", *sdp}}));
}

void Router::Answer(ConnectionId connection, Connection& state, const json& message) {
  const auto sdp = StringMember(message, "sdp");
  const auto share = shares_.find(state.token);
  if (!sdp || share == shares_.end() || !share->second.host) return;
  // With two offers sent and three answers received, the third answer finds the count at zero and
  // is dropped.
  if (state.unanswered_offers == 0) {
    LOMUND_LOG_DEBUG("connection {} answered no offer; not routed", connection);
    return;
  }
  --state.unanswered_offers;
  outbox_.Forward(*share->second.host, Write({{"type", "answer"}, {"peer", state.peer}, {"sdp", *sdp}}), connection);
}

void Router::Deny(Connection& state, const json& message) {
  if (const auto viewer = ViewerOf(state, message)) {
    LOMUND_LOG_INFO("host of {} denied connection {}", OutsideTextForLog(state.token), *viewer);
    Refuse(*viewer, "denied");
  }
}

// Marking the connection refused stops routing of its later frames; the error is sent before the
// close so it is queued ahead of it.
void Router::Refuse(ConnectionId connection, std::string_view reason) {
  if (const auto found = connections_.find(connection); found != connections_.end()) found->second.refused = true;
  Reply(connection, {{"type", "error"}, {"reason", reason}});
  outbox_.Close(connection);
}

void Router::Reply(ConnectionId connection, const json& message) { outbox_.Send(connection, Write(message)); }

void Router::Closed(ConnectionId connection) {
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  // The state is moved out before erasing so the rest of the teardown can still read it.
  const Connection state = std::move(found->second);
  connections_.erase(found);
  held_joins_.erase(connection);
  LOMUND_LOG_INFO("connection {} ({}) closed", connection, RoleName(state.role));
  const auto share_entry = shares_.find(state.token);
  if (share_entry == shares_.end()) return;
  Share& share = share_entry->second;
  if (state.role == Role::viewer) {
    std::erase(share.held, connection);
    if (!state.peer.empty()) {
      peers_.erase(state.peer);
      share.viewers.erase(connection);
      if (share.host) outbox_.Send(*share.host, Write({{"type", "peer-gone"}, {"peer", state.peer}}));
    }
    // A share that only ever held joins (no secret) is removed once nothing refers to it; a share
    // with a secret stays reserved for its host.
    if (!share.host && share.viewers.empty() && share.held.empty() && share.secret.empty()) {
      shares_.erase(share_entry);
    }
  } else if (state.role == Role::host && share.host == connection) {
    share.host.reset();
    ++share.generation;
    // With a grace of zero or less the share ends at once; otherwise the outbox calls Expire later
    // with this generation.
    if (options_.grace.count() <= 0) {
      Expire(state.token, share.generation);
    } else {
      outbox_.ScheduleExpiry(state.token, share.generation);
    }
  }
}

void Router::Expire(const std::string& token, std::uint64_t generation) {
  const auto found = shares_.find(token);
  // Nothing happens if the share is gone, has a host again, or changed generation since the expiry
  // was scheduled.
  if (found == shares_.end() || found->second.host || found->second.generation != generation) return;
  LOMUND_LOG_INFO("share {} ended", OutsideTextForLog(token));
  const Share share = std::move(found->second);
  shares_.erase(found);
  for (const ConnectionId viewer : share.viewers) {
    const auto state = connections_.find(viewer);
    if (state != connections_.end()) {
      // Peer name and token are cleared before Refuse so the viewer's later Closed no longer
      // touches this token's share.
      peers_.erase(state->second.peer);
      state->second.peer.clear();
      state->second.token.clear();
    }
    Refuse(viewer, "share ended");
  }
  // Held joins stay held: a host may still come for the token.
  if (!share.held.empty()) shares_[token].held = share.held;
}

}  // namespace lomund::signal_server
