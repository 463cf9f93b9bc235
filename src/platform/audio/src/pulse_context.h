#pragma once
// A connection to the sound server on a threaded main loop. Every use of the
// context and its streams happens with the loop locked (LoopLock); waits are
// bounded.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>

#include "lomund/hresult.h"

namespace lomund::platform::audio {

// A PulseAudio error code as a failure code whose text is PulseAudio's.
HRESULT HResultFromPulse(int error);

class PulseContext {
 public:
  static HRESULT Connect(int timeout_ms, std::unique_ptr<PulseContext>* context);
  ~PulseContext();

  pa_threaded_mainloop* loop() const noexcept { return loop_; }
  pa_context* context() const noexcept { return context_; }
  HRESULT LastError() const;
  // With the loop locked: waits until `done` holds or `timeout` passed.
  bool Wait(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // With the loop locked: waits for an operation whose callback makes `done`
  // hold. One not done in time is cancelled, so its callback (which may point
  // at the caller's stack) never runs. Takes over the operation's reference.
  bool Finish(pa_operation* operation, const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Wakes Wait; for callbacks.
  void Signal() noexcept { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  PulseContext() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;  // the connection was made and has not been lost since
};

class LoopLock {
 public:
  explicit LoopLock(const PulseContext& context) : loop_(context.loop()) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace lomund::platform::audio
