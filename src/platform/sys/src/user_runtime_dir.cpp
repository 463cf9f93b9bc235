#include "lomund/platform/sys/user_runtime_dir.h"

#include "lomund/platform/pipe/local_pipe.h"
#include "private_folder.h"

namespace lomund::platform {

// The pipes given by bare name live here too, so one rule places both.
std::filesystem::path UserRuntimeDir() {
  pipe::SocketPath folder;
  pipe::BaseFolder(folder);
  if (folder[0] == '\0') return {};
  return MakePrivateFolder(folder);
}

}  // namespace lomund::platform
