// VRChat's log as the account watcher tails it: the input is written in two
// parts (split where its first byte says) with a poll after each.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "fuzz_check.h"
#include "lomund/daemon/vrchat_identity_watcher.h"

namespace {

const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    char name[] = "/tmp/lomund-fuzz-vrchat-log.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::filesystem::path(name);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
  const std::filesystem::path log = Folder() / "output_log_fuzz.txt";
  std::filesystem::remove(log);
  lomund::daemon::VRChatIdentityWatcher watcher(Folder());
  {
    std::ofstream out(log, std::ios::binary);
    out << input.substr(0, split);
  }
  watcher.Poll();
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << input.substr(split);
  }
  watcher.Poll();
  const lomund::daemon::VRChatAccount account = watcher.Account();
  LOMUND_FUZZ_CHECK(account.user_id.empty() || lomund::daemon::LooksLikeUserId(account.user_id));
  return 0;
}
