/*
 * Runs a PulseAudio main loop on its own thread behind one mutex, which the loop holds except
 * while it polls. Other threads take that lock through Claim and Unclaim; a pending claim turns
 * off pacing and cuts a pacing sleep short. Connect builds the loop, the context and the thread,
 * then waits under the lock for the context to settle. Wait and Finish block on a condition
 * signalled from loop callbacks, bounded by a loop timer.
 */
#include "pulse_context.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "lomund/log.h"

namespace lomund::platform::audio {
namespace {

constexpr std::uint32_t kPulseFacility = 0x0E6;

void RegisterPulseTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static so the span handed to RegisterHResultTexts outlives this call; slot 0 stays empty
    // because the codes start at 1, hence subspan(1).
    static std::array<HResultText, PA_ERR_MAX> texts;
    for (int error = 1; error < PA_ERR_MAX; ++error) {
      // pa_strerror's texts are static strings of the library.
      texts[static_cast<std::size_t>(error)] = {HResultFromPulse(error), pa_strerror(error)};
    }
    RegisterHResultTexts(std::span(texts).subspan(1));
  });
}

}  // namespace

HRESULT HResultFromPulse(int error) {
  // Sets the severity and customer bits, puts the facility above bit 16 and keeps the low 16 bits
  // of the code: error 3 gives 0xA0E60003.
  return MakeHResult(0xA0000000u | (kPulseFacility << 16) | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

HRESULT PulseContext::Connect(int timeout_ms, std::unique_ptr<PulseContext>* out) {
  RegisterPulseTexts();
  std::unique_ptr<PulseContext> self(new PulseContext());
  self->loop_ = pa_mainloop_new();
  if (self->loop_ == nullptr) return E_OUTOFMEMORY;
  self->api_ = pa_mainloop_get_api(self->loop_);
  // Set before the loop runs, so every blocking wait of the loop goes through Poll, which drops
  // the loop lock.
  pa_mainloop_set_poll_func(
      self->loop_,
      [](pollfd* fds, unsigned long count, int timeout_ms, void* user) {
        return static_cast<PulseContext*>(user)->Poll(fds, count, timeout_ms);
      },
      self.get());
  self->context_ = pa_context_new(self->api_, "lomund");
  if (self->context_ == nullptr) return E_OUTOFMEMORY;
  pa_context_set_state_callback(
      self->context_,
      [](pa_context* context, void* user) {
        auto* self = static_cast<PulseContext*>(user);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
          self->ready_ = true;
        } else if (self->ready_ && !PA_CONTEXT_IS_GOOD(state)) {
          self->ready_ = false;
          LOMUND_LOG_WARN("lost the connection to the sound server: {}", pa_strerror(pa_context_errno(context)));
        }
        self->Signal();
      },
      self.get());
  if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return self->LastError();
  try {
    self->thread_ = std::thread([context = self.get()] { context->Run(); });
  } catch (const std::system_error&) {
    return E_FAIL;
  }
  // Declared after self, so on any early return the lock is released before the destructor takes
  // it again to stop the loop.
  LoopLock lock(*self);
  const bool settled = self->Wait(
      [&] {
        const pa_context_state_t state = pa_context_get_state(self->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      std::chrono::milliseconds(timeout_ms));
  if (!settled) return HRESULT_TIMEOUT;
  if (pa_context_get_state(self->context_) != PA_CONTEXT_READY) return self->LastError();
  *out = std::move(self);
  return S_OK;
}

PulseContext::~PulseContext() {
  if (thread_.joinable()) {
    {
      LoopLock lock(*this);
      pa_mainloop_quit(loop_, 0);
    }
    thread_.join();
  }
  if (context_ != nullptr) {
    // Cleared first because disconnecting fires the state callback, which would touch this object
    // while it is being torn down.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

void PulseContext::Run() {
  pthread_setname_np(pthread_self(), "pulse-loop");
  // Held for the whole run; Poll releases it only while blocked, so other threads reach the
  // context between loop turns.
  std::lock_guard lock(mutex_);
  pa_mainloop_run(loop_, nullptr);
}

// On the loop's thread, with the loop locked; unlocks it while it waits, so
// that other threads may use the context meanwhile.
int PulseContext::Poll(pollfd* fds, unsigned long count, int timeout_ms) {
  // Read while still locked; a pending claim turns pacing off so a waiting thread is served at
  // once.
  const bool paced = period_.count() > 0 && claims_.load() == 0;
  mutex_.unlock();
  // What is already waiting belongs to the turn under way; a turn that has
  // nothing more to do, and is not hurried by a due timer, lets the rest of
  // its period pass first.
  const bool sleeps = paced && timeout_ms != 0 && poll(fds, count, 0) == 0;
  if (sleeps) timeout_ms = SleepOutPeriod(timeout_ms);
  const int ready = poll(fds, count, timeout_ms);
  mutex_.lock();
  // The next period counts from the end of this poll.
  if (sleeps) next_turn_ = std::chrono::steady_clock::now() + period_;
  return ready;
}

int PulseContext::SleepOutPeriod(int timeout_ms) {
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::now();
  if (next_turn_ <= start) return timeout_ms;
  // Whole milliseconds, rounded up: the turn never comes early.
  auto sleep = std::chrono::ceil<milliseconds>(next_turn_ - start);
  // A finite poll timeout caps the sleep; -1 means no timer is due, so only the period bounds it,
  // and Claim can end it early through wake_.
  if (timeout_ms >= 0) sleep = std::min(sleep, milliseconds(timeout_ms));
  wake_.Wait(sleep);
  if (timeout_ms < 0) return -1;
  const auto slept = std::chrono::ceil<milliseconds>(std::chrono::steady_clock::now() - start);
  // Returns what is left of the poll timeout, never below 0: a timeout of 50 with 20 ms slept
  // leaves 30.
  return static_cast<int>(std::max<std::int64_t>(0, timeout_ms - slept.count()));
}

void PulseContext::Claim() {
  // Counted before locking so the loop's next Poll skips pacing; setting wake_ ends a pacing sleep
  // already under way.
  claims_.fetch_add(1);
  wake_.Set();
  mutex_.lock();
}

void PulseContext::Unclaim() noexcept {
  mutex_.unlock();
  claims_.fetch_sub(1);
}

HRESULT PulseContext::LastError() const {
  const int error = pa_context_errno(context_);
  // A context with no recorded error code still reports failure, as E_FAIL.
  return error == 0 ? E_FAIL : HResultFromPulse(error);
}

// The caller must hold the loop lock; signalled_.wait releases it so the loop thread can dispatch
// the events that make done true.
bool PulseContext::Wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  bool expired = false;
  struct Alarm {
    PulseContext* self;
    bool* expired;
  } alarm{this, &expired};
  // The alarm lives on this frame; the timer is freed under the lock before returning, so its
  // callback never sees a dead frame. A timeout of 250 ms becomes now plus 250000 microseconds.
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* a = static_cast<Alarm*>(user);
        *a->expired = true;
        a->self->Signal();
      },
      &alarm);
  if (timer == nullptr) return false;
  while (!done() && !expired) signalled_.wait(mutex_);
  api_->time_free(timer);
  // Checked again so a completion that arrives together with the alarm still counts.
  return done();
}

bool PulseContext::Finish(pa_operation* operation, const std::function<bool()>& done,
                          std::chrono::milliseconds timeout) {
  const bool finished = Wait(done, timeout);
  // The caller's reference is consumed either way; a timed-out operation is cancelled first.
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished;
}

}  // namespace lomund::platform::audio
