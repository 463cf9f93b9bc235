/*
 * Builds portal object paths and SelectSources options, and reads the GetAll, CreateSession and
 * Start replies out of GVariant dictionaries. Missing or mistyped entries give zero, an empty
 * string or no value instead of an error, and each string taken over is cut to kMaxReplyText
 * bytes. The parsers never keep a reference to the GVariant they are given.
 */
#include "replies.h"

#include <algorithm>

namespace lomund::platform::portal {
namespace {

// A null text becomes empty; substr keeps at most kMaxReplyText bytes, so a longer text is cut.
std::string Bounded(const char* text) {
  std::string_view view = text != nullptr ? text : "";
  return std::string(view.substr(0, kMaxReplyText));
}

// The "u" lookup fails both for a missing key and for a value of another type, and either gives no
// value.
std::optional<std::uint32_t> LookupU32(GVariant* dict, const char* key) {
  std::uint32_t value = 0;
  if (dict == nullptr || !g_variant_lookup(dict, key, "u", &value)) return std::nullopt;
  return value;
}

// Accepts a string or an object path; a value of any other type yields an empty string.
std::string LookupString(GVariant* dict, const char* key) {
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (value == nullptr) return {};
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = Bounded(g_variant_get_string(value, nullptr));
  }
  g_variant_unref(value);
  return text;
}

SourceDescription ParseStream(GVariant* stream) {
  SourceDescription source;
  GVariant* properties = nullptr;
  // The "@" form hands back a new reference to the properties dictionary, dropped at the end.
  g_variant_get(stream, "(u@a{sv})", &source.node_id, &properties);
  std::int32_t x = 0;
  std::int32_t y = 0;
  if (g_variant_lookup(properties, "position", "(ii)", &x, &y)) {
    source.has_position = true;
    source.x = x;
    source.y = y;
  }
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Size is taken only when both sides are positive: (0, 1080) leaves has_size false.
  if (g_variant_lookup(properties, "size", "(ii)", &width, &height) && width > 0 && height > 0) {
    source.has_size = true;
    source.width = static_cast<std::uint32_t>(width);
    source.height = static_cast<std::uint32_t>(height);
  }
  source.source_type = LookupU32(properties, "source_type").value_or(0);
  source.id = LookupString(properties, "id");
  g_variant_unref(properties);
  return source;
}

}  // namespace

std::string PortalObjectPath(std::string_view kind, std::string_view unique_name, std::string_view token) {
  // For example, unique name ":1.42" and token "t" give
  // "/org/freedesktop/portal/desktop/request/1_42/t" when kind is "request".
  std::string sender(unique_name.substr(unique_name.starts_with(':') ? 1 : 0));
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string path = "/org/freedesktop/portal/desktop/";
  path.append(kind).append("/").append(sender).append("/").append(token);
  return path;
}

Capabilities ParseCapabilities(GVariant* properties) {
  Capabilities capabilities;
  capabilities.version = LookupU32(properties, "version").value_or(0);
  capabilities.source_types = LookupU32(properties, "AvailableSourceTypes").value_or(0);
  capabilities.cursor_modes = LookupU32(properties, "AvailableCursorModes").value_or(0);
  return capabilities;
}

std::optional<std::uint32_t> ChooseCursorMode(const Capabilities& capabilities) {
  if (capabilities.version < 2) return std::nullopt;  // cursor modes came with version 2
  // Embedded is the only mode ever asked for; when it is not offered, no cursor_mode is sent and
  // the portal picks its default.
  if ((capabilities.cursor_modes & kCursorEmbedded) != 0) return kCursorEmbedded;
  return std::nullopt;
}

GVariant* SelectSourcesOptions(const Capabilities& capabilities, const StartOptions& options,
                               std::string_view handle_token) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  const std::string token(handle_token);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // For example, asking 3 with 1 offered sends 1; asking 2 with only 1 offered gives 0, so 2 is
  // sent unchanged.
  std::uint32_t types = options.types & capabilities.source_types;
  if (types == 0) types = options.types;  // let the portal say what it lacks
  g_variant_builder_add(&builder, "{sv}", "types", g_variant_new_uint32(types));
  // A single source is requested, matching ParseStartResults reading only the first stream.
  g_variant_builder_add(&builder, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if (const auto cursor = ChooseCursorMode(capabilities)) {
    g_variant_builder_add(&builder, "{sv}", "cursor_mode", g_variant_new_uint32(*cursor));
  }
  if (capabilities.version >= 4) {  // persistence came with version 4
    g_variant_builder_add(&builder, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    if (!options.restore_token.empty()) {
      g_variant_builder_add(&builder, "{sv}", "restore_token", g_variant_new_string(options.restore_token.c_str()));
    }
  }
  // The result is floating, so a caller passing it into g_variant_new takes it over.
  return g_variant_builder_end(&builder);
}

StartOutcome OutcomeOf(std::uint32_t response) {
  switch (response) {
    case 0:
      return StartOutcome::Started;
    case 1:
      return StartOutcome::Cancelled;
    // Response 2 and any other unknown code count as failure.
    default:
      return StartOutcome::Failed;
  }
}

StartReply ParseStartResults(GVariant* results) {
  StartReply reply;
  reply.restore_token = LookupString(results, "restore_token");
  // A "streams" entry of any other type looks up as null, leaving the reply without a source.
  GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams == nullptr) return reply;
  if (g_variant_n_children(streams) > 0) {
    GVariant* first = g_variant_get_child_value(streams, 0);
    reply.source = ParseStream(first);
    g_variant_unref(first);
  }
  g_variant_unref(streams);
  return reply;
}

std::string ParseSessionHandle(GVariant* results) { return LookupString(results, "session_handle"); }

}  // namespace lomund::platform::portal
