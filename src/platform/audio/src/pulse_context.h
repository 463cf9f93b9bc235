#pragma once
// A connection to the sound server on a main loop of its own thread. Every
// use of the context and its streams happens with the loop locked
// (LoopLock); waits are bounded. While a capture runs, the loop can be paced:
// it then turns over about once per period, taking everything the server
// sent in that time in one turn, the way a sound engine signals once per
// period. A caller on another thread that locks the loop is served at once.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lomund/hresult.h"
#include "lomund/platform/audio/audio_event.h"

struct pollfd;

namespace lomund::platform::audio {

// A PulseAudio error code as a failure code whose text is PulseAudio's.
HRESULT HResultFromPulse(int error);

class PulseContext {
 public:
  static HRESULT Connect(int timeout_ms, std::unique_ptr<PulseContext>* context);
  ~PulseContext();
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  pa_mainloop_api* api() const noexcept { return api_; }
  pa_context* context() const noexcept { return context_; }
  HRESULT LastError() const;
  // With the loop locked: waits until `done` holds or `timeout` passed.
  bool Wait(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // With the loop locked: waits for an operation whose callback makes `done`
  // hold. One not done in time is cancelled, so its callback (which may point
  // at the caller's stack) never runs. Takes over the operation's reference.
  bool Finish(pa_operation* operation, const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Wakes Wait; for callbacks.
  void Signal() noexcept { signalled_.notify_all(); }
  // With the loop locked: from now on the loop lets the rest of a `period`
  // pass after each turn before it looks for more (zero: it runs as things
  // come). The loop's own timers still fire on time.
  void Pace(std::chrono::microseconds period) noexcept { period_ = period; }

 private:
  friend class LoopLock;

  PulseContext() = default;
  void Run();
  int Poll(pollfd* fds, unsigned long count, int timeout_ms);
  // Sleeps until the next turn is due, at most `timeout_ms` (-1: no limit),
  // unless another thread claims the loop; returns what is left of the
  // time-out.
  int SleepOutPeriod(int timeout_ms);
  // Another thread takes the loop: a paced sleep ends at once.
  void Claim();
  void Unclaim() noexcept;

  pa_mainloop* loop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;  // the connection was made and has not been lost since
  std::mutex mutex_;    // the loop's: held by its thread but while it polls
  std::condition_variable_any signalled_;
  std::thread thread_;
  AudioEvent wake_;                // ends a paced sleep
  std::atomic<int> claims_{0};     // threads that hold or want the loop
  std::chrono::microseconds period_{0};
  std::chrono::steady_clock::time_point next_turn_;
};

class LoopLock {
 public:
  explicit LoopLock(PulseContext& context) : context_(context) { context_.Claim(); }
  ~LoopLock() { context_.Unclaim(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  PulseContext& context_;
};

}  // namespace lomund::platform::audio
