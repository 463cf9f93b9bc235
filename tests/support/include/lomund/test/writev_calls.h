#pragma once
// How many times this thread called the C library's writev, whoever in the
// program made the call. xcb sends the requests it has gathered with one
// writev when it must wait for a reply (or is told to flush), so on a thread
// that talks only to the X server this counts its round trips, and its
// flushes without a reply. Only a test program built with the
// lomund_test_writev_calls object library counts: its definition of writev
// stands in front of the C library's, counts and passes each call on.

#include <atomic>
#include <cstdint>

namespace lomund::test {

// This thread's count, readable from other threads for as long as this one
// runs.
const std::atomic<std::uint64_t>& WritevCallsOfThisThread();

}  // namespace lomund::test
