// The messages of the signal protocol: the records that travel in them and
// how each message a client sends is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lomund::transport {

// The share's media description, the "media" object. 0 means unknown.
struct StreamMedia {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t videoKbps = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t audioKbps = 0;
  std::string audioConfig;  // AAC AudioSpecificConfig, lower-case hex; empty when none

  bool operator==(const StreamMedia&) const = default;
};

// What a viewer claims to be; both possibly empty.
struct PeerIdentity {
  std::string userId;
  std::string displayName;

  bool operator==(const PeerIdentity&) const = default;
};

// A member of "media" read as a number: only a non-negative integer written
// without fraction or exponent counts, cut to its low 32 bits; anything else
// (missing, negative, fractional, another type) is 0.
std::uint32_t UnsignedField(const nlohmann::json& object, std::string_view name);

// Reads a "media" object; missing members are 0 or empty.
StreamMedia ReadStreamMedia(const nlohmann::json& object);

nlohmann::json HostMessage(const std::string& token, const std::string& secret, const std::optional<StreamMedia>& media);
// "identity" only with a user id; "displayName" only with both.
nlohmann::json JoinMessage(const std::string& token, const PeerIdentity& identity);
nlohmann::json OfferMessage(const std::string& peer, const std::string& sdp);
nlohmann::json DenyMessage(const std::string& peer);
nlohmann::json AnswerMessage(const std::string& sdp);

// Compact text with keys in ascending order and raw UTF-8. Throws
// nlohmann::json::type_error when a string is not valid UTF-8.
std::string WriteSignalMessage(const nlohmann::json& message);

}  // namespace lomund::transport
