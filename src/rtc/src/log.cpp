/*
 * Sends log messages from this library, from libnice through GLib and from libsrtp to one user
 * callback, filtered by a shared threshold. InitLogger swaps the callback under a mutex and
 * installs the library hooks once. RtcLog copies the callback's owner under the mutex and calls it
 * outside, so a callback replaced meanwhile stays alive until its call returns.
 */
#include "lomund/rtc/log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <glib.h>
#include <srtp2/srtp.h>

#include "rtc_log.h"
#include "srtp_session.h"

namespace lomund::rtc {
namespace {

// Passes a level whose enum value is no greater than this; None itself never passes.
std::atomic<int> threshold{static_cast<int>(LogLevel::None)};
std::mutex sink_mutex;
std::shared_ptr<LogCallback> sink;

LogLevel FromGLib(GLogLevelFlags flags) {
  // Checked most severe first, so flags with several level bits map to the most severe; any other
  // level becomes Debug.
  if (flags & G_LOG_LEVEL_ERROR) return LogLevel::Fatal;
  if (flags & G_LOG_LEVEL_CRITICAL) return LogLevel::Error;
  if (flags & G_LOG_LEVEL_WARNING) return LogLevel::Warning;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::Info;
  return LogLevel::Debug;
}

void FromLibnice(const gchar*, GLogLevelFlags flags, const gchar* message, gpointer) {
  const LogLevel level = FromGLib(flags);
  if (RtcLogEnabled(level)) RtcLog(level, message ? message : "");
}

void FromLibsrtp(srtp_log_level_t srtp_level, const char* message, void*) {
  LogLevel level = LogLevel::Debug;
  // A level not listed here stays Debug.
  switch (srtp_level) {
    case srtp_log_level_error: level = LogLevel::Error; break;
    case srtp_log_level_warning: level = LogLevel::Warning; break;
    case srtp_log_level_info: level = LogLevel::Info; break;
    case srtp_log_level_debug: level = LogLevel::Debug; break;
  }
  if (RtcLogEnabled(level)) RtcLog(level, message ? message : "");
}

}  // namespace

bool RtcLogEnabled(LogLevel level) {
  return level != LogLevel::None && static_cast<int>(level) <= threshold.load(std::memory_order_relaxed);
}

void RtcLog(LogLevel level, std::string message) {
  std::shared_ptr<LogCallback> current;
  {
    std::lock_guard lock(sink_mutex);
    current = sink;
  }
  if (current && *current) (*current)(level, std::move(message));
}

void InitLogger(LogLevel level, LogCallback callback) {
  {
    std::lock_guard lock(sink_mutex);
    // Set before the threshold, so messages the new level enables reach the new callback.
    sink = std::make_shared<LogCallback>(std::move(callback));
  }
  threshold.store(static_cast<int>(level), std::memory_order_relaxed);
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    // The fatal and recursion flags are in the mask so those messages come here too.
    g_log_set_handler("libnice", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      FromLibnice, nullptr);
    InitialiseSrtp();
    // The hooks are installed only on the first call; later calls change only the callback and
    // threshold.
    srtp_install_log_handler(FromLibsrtp, nullptr);
  });
}

}  // namespace lomund::rtc
