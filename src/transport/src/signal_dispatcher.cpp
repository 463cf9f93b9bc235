/*
 * Turns one text frame from the signal server into at most one callback: Dispatch checks nesting
 * depth, parses, reads "type" and branches on it. The On* setters store callbacks under lock_.
 * Each handler takes a copy through Copy and calls it after the lock is released, so a callback
 * may call a setter without blocking. A member of the wrong JSON type throws WrongMemberType from
 * ReadString, which is caught at the end of Dispatch.
 */
#include "signal_dispatcher.h"

#include "lomund/json_depth.h"
#include "lomund/log.h"
#include "lomund/log_rate_limit.h"

namespace lomund::transport {
namespace {

using nlohmann::json;

// Thrown when a member read as a string holds another JSON type: the message
// is dropped at that read.
struct WrongMemberType {
  std::string member;
};

// A missing member gives `missing`, which is empty by default, so callers cannot tell an absent
// member from an empty string. Only a present member that is not a string throws.
std::string ReadString(const json& message, const char* name, const char* missing = "") {
  const auto member = message.find(name);
  if (member == message.end()) return missing;
  if (!member->is_string()) throw WrongMemberType{name};
  return member->get<std::string>();
}

}  // namespace

void SignalDispatcher::OnRegistered(std::function<void()> callback) {
  std::lock_guard lock(lock_);
  on_registered_ = std::move(callback);
}
void SignalDispatcher::OnRefused(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(lock_);
  on_refused_ = std::move(callback);
}
void SignalDispatcher::OnPeer(std::function<void(const std::string&, const PeerIdentity&)> callback) {
  std::lock_guard lock(lock_);
  on_peer_ = std::move(callback);
}
void SignalDispatcher::OnPeerGone(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(lock_);
  on_peer_gone_ = std::move(callback);
}
void SignalDispatcher::OnAnswer(std::function<void(const std::string&, const std::string&)> callback) {
  std::lock_guard lock(lock_);
  on_answer_ = std::move(callback);
}
void SignalDispatcher::OnOffer(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(lock_);
  on_offer_ = std::move(callback);
}
void SignalDispatcher::OnMedia(std::function<void(const StreamMedia&)> callback) {
  std::lock_guard lock(lock_);
  on_media_ = std::move(callback);
}

// The connection's own flag is set first. For "joined" with an object "media" member, on_media_
// fires before registered_ is set and on_registered_ fires, so listeners get the media description
// ahead of the registration.
void SignalDispatcher::Registered(const json& message, bool joined, bool& registered) {
  registered = true;
  if (joined) {
    const auto media = message.find("media");
    if (media != message.end() && media->is_object()) {
      const StreamMedia read = ReadStreamMedia(*media);
      if (auto callback = Copy(on_media_)) callback(read);
    }
  }
  registered_.store(true);
  if (auto callback = Copy(on_registered_)) callback();
}

void SignalDispatcher::Dispatch(const std::string& text, bool& registered) {
  if (JsonNestsDeeperThan(text)) {
    LOMUND_LOG_WARN_LIMITED("dropped a server message nested too deeply");
    return;
  }
  json message;
  try {
    message = json::parse(text);
  } catch (const json::exception&) {
    // A syntax error, invalid UTF-8, or a number beyond what a double holds.
    LOMUND_LOG_WARN_LIMITED("unparseable server message");
    return;
  }
  // A valid JSON array, string or number is dropped without a log.
  if (!message.is_object()) return;
  try {
    // A missing "type" reads as empty and falls through to the final branch, which only logs it.
    const std::string type = ReadString(message, "type");
    if (type == "hosting" || type == "joined") {
      Registered(message, type == "joined", registered);
    } else if (type == "peer") {
      PeerIdentity identity{ReadString(message, "identity"), ReadString(message, "displayName")};
      // A display name without a user id is discarded. This matches JoinMessage, which sends a
      // name only together with an id.
      if (identity.userId.empty()) identity.displayName.clear();
      if (auto callback = Copy(on_peer_)) callback(ReadString(message, "peer"), identity);
    } else if (type == "peer-gone") {
      const std::string peer = ReadString(message, "peer");
      if (auto callback = Copy(on_peer_gone_)) callback(peer);
    } else if (type == "offer") {
      const std::string sdp = ReadString(message, "sdp");
      if (auto callback = Copy(on_offer_)) callback(sdp);
    } else if (type == "answer") {
      // Both members are read only when a callback is set, so with none set a malformed answer is
      // dropped without the debug log.
      if (auto callback = Copy(on_answer_)) {
        const std::string sdp = ReadString(message, "sdp");
        callback(ReadString(message, "peer"), sdp);
      }
    } else if (type == "error") {
      const std::string reason = ReadString(message, "reason", "unknown");
      // refused_ is set before the callback runs, so refused() already reads true inside it.
      refused_.store(true);
      LOMUND_LOG_WARN_LIMITED("refused: {}", reason);
      if (auto callback = Copy(on_refused_)) callback(reason);
    } else {
      LOMUND_LOG_DEBUG("ignoring a {} message", type);
    }
  } catch (const WrongMemberType& wrong) {
    LOMUND_LOG_DEBUG("dropped a server message: \"{}\" is not a string", wrong.member);
  }
}

}  // namespace lomund::transport
