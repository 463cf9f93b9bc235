#pragma once
// Constants of the build that lomund-ui and lomund-stub must agree on. Kept
// header-only and free of dependencies because the stub includes it.

// The share host: share links are "https://" + host + "/s/" + code, and the
// stub's built-in share-link prefix is host + "/s/" (lomund/session/share_link.h).
#define LOMUND_SHARE_HOST "lomund.app"
// The version both programs report and the update check compares.
#define LOMUND_VERSION "0.1.3"

namespace lomund {

inline constexpr char kVersion[] = LOMUND_VERSION;
// The stub lomund-ui copies into VRChat's Tools folder: the Windows build,
// which the build puts beside lomund-ui.
inline constexpr char kStubFileName[] = "lomund-stub.exe";

}  // namespace lomund

namespace lomund::platform::pipe {

// The pipe lomund-ui serves and the stub asks when nothing else is configured.
inline constexpr char kDefaultPipeName[] = R"(\\.\pipe\lomund)";

}  // namespace lomund::platform::pipe
