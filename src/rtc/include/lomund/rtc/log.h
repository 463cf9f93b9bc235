#pragma once
// The WebRTC layer's own log: warnings of libnice, libsrtp, OpenSSL
// handshakes and the layer itself, handed to one sink.

#include <functional>
#include <string>

namespace lomund::rtc {

enum class LogLevel { None, Fatal, Error, Warning, Info, Debug, Verbose };

using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Messages at `level` or more severe go to `callback` (on whatever thread
// made them); a later call replaces the sink.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

}  // namespace lomund::rtc
