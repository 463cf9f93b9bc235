#include "loop_thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace lomund::rtc {
namespace {

class Loop {
 public:
  Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      // Work posted while stopping still runs, so every owner it holds is released.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    thread_id_ = thread_.get_id();
  }

  ~Loop() {
    // Quitting from inside the loop also works when run() has not begun yet.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GMainContext* context() const { return context_; }
  bool OnThread() const { return std::this_thread::get_id() == thread_id_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id thread_id_;
};

Loop& TheLoop() {
  static Loop loop;
  return loop;
}

std::optional<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<std::string> v4;
  std::optional<std::string> v6;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ai_family == AF_INET && !v4) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) v4 = text;
    } else if (entry->ai_family == AF_INET6 && !v6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text)) v6 = text;
    }
  }
  ::freeaddrinfo(found);
  return v4 ? v4 : v6;
}

class Resolver {
 public:
  using Job = std::pair<std::string, std::function<void(std::optional<std::string>)>>;

  Resolver() : thread_([this] { Run(); }) {}

  ~Resolver() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      PostToLoop([address = Resolve(job.first), done = std::move(job.second)] { done(address); });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

Resolver& TheResolver() {
  // The loop outlives the resolver: made first, it is destroyed last.
  TheLoop();
  static Resolver resolver;
  return resolver;
}

// Work handed to the loop thread. GLib's own locks order the hand-off, but
// they are futexes ThreadSanitizer does not see. The poster makes and attaches
// the source under this mutex and the loop takes it before it runs the work,
// which says the same to ThreadSanitizer for the work and for whatever GLib
// allocated while attaching (the loop frees that later). Freeing work that
// never ran only reads the flag, set last by the poster: GLib may call that
// from inside its own lock.
std::mutex& PostMutex() {
  static std::mutex mutex;
  return mutex;
}

struct Posted {
  explicit Posted(std::function<void()> work) : work(std::move(work)) { ready.store(true, std::memory_order_release); }
  std::function<void()> work;
  std::atomic<bool> ready{false};
};

Posted& Received(gpointer posted) {
  auto& received = *static_cast<Posted*>(posted);
  (void)received.ready.load(std::memory_order_acquire);
  return received;
}

gboolean RunPosted(gpointer posted) {
  { std::lock_guard attached(PostMutex()); }
  Received(posted).work();
  return G_SOURCE_REMOVE;
}

void DeletePosted(gpointer posted) {
  delete &Received(posted);
}

}  // namespace

GMainContext* LoopContext() {
  return TheLoop().context();
}

bool OnLoopThread() {
  return TheLoop().OnThread();
}

void PostToLoop(std::function<void()> work) {
  GMainContext* const context = LoopContext();
  GSource* source = nullptr;
  {
    std::lock_guard attaching(PostMutex());
    source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, RunPosted, new Posted(std::move(work)), DeletePosted);
    g_source_attach(source, context);
  }
  // Outside the mutex: when the work has already run, this frees it here.
  g_source_unref(source);
}

void ResolveOnResolverThread(std::string host, std::function<void(std::optional<std::string>)> done) {
  TheResolver().Add({std::move(host), std::move(done)});
}

LoopTimer::~LoopTimer() {
  Cancel();
}

void LoopTimer::Start(unsigned delay_ms, std::function<void()> fire) {
  Cancel();
  fire_ = std::move(fire);
  source_ = g_timeout_source_new(delay_ms);
  g_source_set_callback(source_, Fire, this, nullptr);
  g_source_attach(source_, LoopContext());
}

void LoopTimer::Cancel() {
  if (source_ == nullptr) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

gboolean LoopTimer::Fire(gpointer self) {
  auto* timer = static_cast<LoopTimer*>(self);
  g_source_unref(timer->source_);
  timer->source_ = nullptr;
  // The callback may start the timer again or destroy its owner.
  auto fire = std::move(timer->fire_);
  fire();
  return G_SOURCE_REMOVE;
}

}  // namespace lomund::rtc
