#include "lomund/test/writev_calls.h"

#include <dlfcn.h>
#include <sys/uio.h>

namespace lomund::test {
namespace {

thread_local std::atomic<std::uint64_t> writev_calls{0};

}  // namespace

const std::atomic<std::uint64_t>& WritevCallsOfThisThread() { return writev_calls; }

}  // namespace lomund::test

// The next definition after this program's own: the C library's, or a
// sanitizer's that calls it.
extern "C" ssize_t writev(int fd, const iovec* parts, int count) {
  static const auto next = reinterpret_cast<ssize_t (*)(int, const iovec*, int)>(::dlsym(RTLD_NEXT, "writev"));
  lomund::test::writev_calls.fetch_add(1, std::memory_order_relaxed);
  return next(fd, parts, count);
}
