/*
 * An empty base is passed through unchanged; otherwise the lomund folder under it is made private.
 */
#include "lomund/platform/sys/user_state_dir.h"

#include "private_folder.h"
#include "xdg_base_dir.h"

namespace lomund::platform {

std::filesystem::path UserStateDir() {
  const std::filesystem::path base = XdgBaseDir(XdgBase::kState);
  return base.empty() ? base : MakePrivateFolder(base / "lomund");
}

}  // namespace lomund::platform
