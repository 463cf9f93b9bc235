/*
 * Counts socket send calls per thread by defining send, sendto, sendmsg and sendmmsg in the
 * program. Each one bumps a thread-local counter and forwards to the next definition that dlsym
 * finds. SendCallsOnThisThread reads the counter for the calling thread only.
 */
#include "lomund/test/send_calls.h"

#include <dlfcn.h>
#include <sys/socket.h>

namespace lomund::test {
namespace {

// Being thread_local, this never shows calls made on other threads.
thread_local std::uint64_t send_calls = 0;

// The next definition of `name` after this program's own: the C library's,
// or a sanitizer's that calls it.
template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

std::uint64_t SendCallsOnThisThread() {
  return send_calls;
}

}  // namespace lomund::test

using lomund::test::send_calls;

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
  // The next definition is looked up once, on first use; function-local static initialization is
  // thread-safe.
  static const auto next = lomund::test::Next<ssize_t (*)(int, const void*, size_t, int)>("send");
  ++send_calls;
  return next(fd, data, length, flags);
}

extern "C" ssize_t sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t to_length) {
  static const auto next =
      lomund::test::Next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  ++send_calls;
  return next(fd, data, length, flags, to, to_length);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto next = lomund::test::Next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  ++send_calls;
  return next(fd, message, flags);
}

// One sendmmsg call counts as one, however many messages it carries.
extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  static const auto next = lomund::test::Next<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
  ++send_calls;
  return next(fd, messages, count, flags);
}
