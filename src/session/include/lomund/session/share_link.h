#pragma once
// Where shares are found: a share link is "https://" + kShareHost + "/s/" +
// code, and the signal server is at kShareHost unless told otherwise.

#include "lomund/platform/pipe/build_constants.h"

namespace lomund::session {

inline constexpr char kShareHost[] = LOMUND_SHARE_HOST;
// What follows "https://" in a share link, before the code.
inline constexpr char kShareLinkPrefix[] = LOMUND_SHARE_HOST "/s/";

}  // namespace lomund::session
