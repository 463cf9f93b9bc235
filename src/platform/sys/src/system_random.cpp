/*
 * Calls getrandom until the span is full, adding each short draw's count and retrying interrupted
 * draws; an empty span returns 0 without any call.
 */
#include "lomund/platform/sys/system_random.h"

#include <sys/random.h>

#include <cerrno>

namespace lomund::platform {

int FillSystemRandom(std::span<std::uint8_t> bytes) noexcept {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    filled += static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace lomund::platform
