#pragma once
// How many times this thread called the C library to send on a socket
// (send, sendto, sendmsg, sendmmsg), whoever in the program made the call.
// Only a test program built with the lomund_test_send_calls object library
// counts: its definitions of those functions stand in front of the C
// library's, count and pass each call on.

#include <cstdint>

namespace lomund::test {

std::uint64_t SendCallsOnThisThread();

}  // namespace lomund::test
