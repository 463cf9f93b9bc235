#pragma once
// The portal's D-Bus words: object paths of requests and sessions, and the
// replies and options of the ScreenCast calls. Pure functions over GVariant,
// so they are tested without a desktop. A reply comes from another process:
// its strings are bounded and its stream list is read for the first entry only.

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lomund/platform/portal/screen_cast.h"

namespace lomund::platform::portal {

inline constexpr std::uint32_t kCursorHidden = 1;
inline constexpr std::uint32_t kCursorEmbedded = 2;
inline constexpr std::uint32_t kCursorMetadata = 4;
// Remember the choice past this program's run, until the user revokes it.
inline constexpr std::uint32_t kPersistUntilRevoked = 2;
// The longest text taken from a reply (restore tokens, ids, errors).
inline constexpr std::size_t kMaxReplyText = 4096;

// "/org/freedesktop/portal/desktop/<kind>/<sender>/<token>", where the sender
// is the bus's unique name without ':' and with '.' as '_'.
std::string PortalObjectPath(std::string_view kind, std::string_view unique_name, std::string_view token);

struct Capabilities {
  std::uint32_t version = 0;
  std::uint32_t source_types = 0;
  std::uint32_t cursor_modes = 0;
};
// From Properties.GetAll of the ScreenCast interface (a{sv}).
Capabilities ParseCapabilities(GVariant* properties);

// The cursor drawn into the picture where offered, else none asked for.
std::optional<std::uint32_t> ChooseCursorMode(const Capabilities& capabilities);

// SelectSources' options (a floating a{sv}): one source of `types` (only
// those offered), the cursor mode, and from version 4 on the persist mode
// and the restore token.
GVariant* SelectSourcesOptions(const Capabilities& capabilities, const StartOptions& options,
                               std::string_view handle_token);

// A Request's Response code: 0 done, 1 cancelled by the user, else failed.
StartOutcome OutcomeOf(std::uint32_t response);

struct StartReply {
  std::optional<SourceDescription> source;  // empty when the reply holds no stream
  std::string restore_token;
};
// The results of Start's Response (a{sv}): "streams" a(ua{sv}), "restore_token" s.
StartReply ParseStartResults(GVariant* results);

// CreateSession's "session_handle" (a string, or an object path in older portals).
std::string ParseSessionHandle(GVariant* results);

}  // namespace lomund::platform::portal
