#pragma once
// The one GLib main loop every peer connection runs on (ICE, DTLS, SRTP
// receive, timers and callbacks), and the one thread that resolves ICE server
// names, so that neither a caller nor the loop ever waits for DNS. Both start
// on first use and are stopped and joined at exit.

#include <functional>
#include <optional>
#include <string>

#include <glib.h>

namespace lomund::rtc {

GMainContext* LoopContext();
bool OnLoopThread();

// Runs `work` on the loop thread, later (never inline).
void PostToLoop(std::function<void()> work);

// Resolves `host` (a name or a numeric address) to a numeric IPv4 address, or
// IPv6 when it has none, and hands the result to `done` on the loop thread.
void ResolveOnResolverThread(std::string host, std::function<void(std::optional<std::string>)> done);

// A one-shot timer on the loop. Use and destroy it on the loop thread only.
class LoopTimer {
 public:
  LoopTimer() = default;
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Replaces any pending firing.
  void Start(unsigned delay_ms, std::function<void()> fire);
  void Cancel();

 private:
  static gboolean Fire(gpointer self);

  GSource* source_ = nullptr;
  std::function<void()> fire_;
};

}  // namespace lomund::rtc
