#pragma once
// The secret a TCP pipe is served with.

#include <string>

namespace lomund::platform::pipe {

// 32 bytes from the kernel's random source as 64 lower-case hex digits; empty
// (with errno set) when the source fails.
std::string NewPipeToken();

}  // namespace lomund::platform::pipe
