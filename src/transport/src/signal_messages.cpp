/*
 * Converts between the signal protocol's JSON messages and the transport's structs.
 * ReadStreamMedia decodes a media description, the *Message functions build outgoing objects, and
 * WriteSignalMessage serialises them for sending.
 */
#include "lomund/transport/signal_messages.h"

namespace lomund::transport {

using nlohmann::json;

std::uint32_t UnsignedField(const json& object, std::string_view name) {
  const auto member = object.find(name);
  // A missing member, a negative number, a float or a non-number all read as 0.
  if (member == object.end() || !member->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(member->get<std::uint64_t>());
}

StreamMedia ReadStreamMedia(const json& object) {
  StreamMedia media;
  media.width = UnsignedField(object, "width");
  media.height = UnsignedField(object, "height");
  media.fps = UnsignedField(object, "fps");
  media.videoKbps = UnsignedField(object, "videoKbps");
  media.sampleRate = UnsignedField(object, "sampleRate");
  media.channels = UnsignedField(object, "channels");
  media.audioKbps = UnsignedField(object, "audioKbps");
  const auto config = object.find("audioConfig");
  // An audioConfig of any other JSON type leaves the field empty, the same as when it is absent.
  if (config != object.end() && config->is_string()) media.audioConfig = config->get<std::string>();
  return media;
}

json HostMessage(const std::string& token, const std::string& secret, const std::optional<StreamMedia>& media) {
  json message = {{"type", "host"}, {"token", token}, {"secret", secret}};
  if (media) {
    json described = {{"width", media->width},           {"height", media->height},
                      {"fps", media->fps},               {"videoKbps", media->videoKbps},
                      {"sampleRate", media->sampleRate}, {"channels", media->channels},
                      {"audioKbps", media->audioKbps}};
    // An empty audioConfig is left out, which ReadStreamMedia reads back as empty.
    if (!media->audioConfig.empty()) described["audioConfig"] = media->audioConfig;
    message["media"] = std::move(described);
  }
  return message;
}

json JoinMessage(const std::string& token, const PeerIdentity& identity) {
  json message = {{"type", "join"}, {"token", token}};
  if (!identity.userId.empty()) {
    message["identity"] = identity.userId;
    // A display name is sent only with an id, so a name alone never reaches the server.
    if (!identity.displayName.empty()) message["displayName"] = identity.displayName;
  }
  return message;
}

json OfferMessage(const std::string& peer, const std::string& sdp) {
  return {{"type", "offer"}, {"peer", peer}, {"sdp", sdp}};
}

json DenyMessage(const std::string& peer) { return {{"type", "deny"}, {"peer", peer}}; }

json AnswerMessage(const std::string& sdp) { return {{"type", "answer"}, {"sdp", sdp}}; }

std::string WriteSignalMessage(const json& message) {
  // The output is compact and not ASCII-escaped. The strict handler makes dump throw on a string
  // that is not valid UTF-8 rather than replace its bytes.
  return message.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace lomund::transport
