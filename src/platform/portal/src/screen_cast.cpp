/*
 * Runs the desktop portal's ScreenCast handshake on a dedicated thread with its own GMainContext:
 * a private session-bus connection, a capabilities query, then CreateSession, SelectSources and
 * Start through Request objects, and finally OpenPipeWireRemote. The outcome goes to on_started
 * unless Close came first. After a successful start the thread keeps iterating its context so
 * Session.Closed or the portal leaving the bus can end the cast through OnEnded. Close sets stop,
 * cancels calls in flight, wakes the context and joins the thread; the PipeWire fd and the ended
 * handler are shared with other threads under a mutex.
 */
#include "lomund/platform/portal/screen_cast.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

#include "lomund/log.h"
#include "replies.h"

namespace lomund::platform::portal {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// A bound on each D-Bus call and on the answers that need no user.
constexpr int kCallTimeoutMs = 20'000;
constexpr guint kAnswerTimeoutMs = 30'000;

// Takes ownership of error and frees it; a null error gives "unknown error".
std::string ErrorText(GError* error) {
  std::string text = error != nullptr ? std::string(error->message).substr(0, kMaxReplyText) : "unknown error";
  g_clear_error(&error);
  return text;
}

// Thrown on the session thread and caught only in Run, which turns it into a failed StartResult.
struct Failure {
  std::string text;
};

// A reference-owning GVariant handle.
struct Variant {
  GVariant* value = nullptr;
  Variant() = default;
  explicit Variant(GVariant* v) : value(v) {}
  Variant(Variant&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  // Swapping hands the old reference to `other`, whose destructor releases it.
  Variant& operator=(Variant&& other) noexcept {
    std::swap(value, other.value);
    return *this;
  }
  ~Variant() {
    if (value != nullptr) g_variant_unref(value);
  }
};

}  // namespace

struct ScreenCast::Impl {
  ScreenCast* owner;
  StartOptions options;
  StartedHandler on_started;
  // Pushed as the thread default in Run, so signal callbacks subscribed on the session thread are
  // dispatched only when that thread iterates this context.
  GMainContext* context = g_main_context_new();
  // Cancelled by Close: a call in flight ends at once instead of at its
  // time-out.
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  std::string unique_name;
  std::string session_handle;
  guint closed_subscription = 0;
  guint portal_watch = 0;
  // Incremented by NewToken so each request and session gets a distinct token.
  unsigned next_token = 0;
  // Written by Close from another thread and polled by the session thread's loops.
  std::atomic<bool> stop{false};

  // One pending request's answer (the session thread's own).
  bool answered = false;
  bool timed_out = false;
  // Starts at the failure code, so reading it with no answer never looks like success.
  std::uint32_t response = 2;
  Variant results;

  std::mutex mutex;  // guards fd, ended_handler and ended_reported
  // Owned here until TakePipeWireFd claims it; otherwise closed in the destructor.
  int fd = -1;
  EndedHandler ended_handler;
  bool ended_reported = false;

  std::thread thread;

  Impl(ScreenCast* o, StartOptions opts, StartedHandler started)
      : owner(o), options(std::move(opts)), on_started(std::move(started)) {}

  ~Impl() {
    if (fd >= 0) ::close(fd);
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }

  void Run();
  StartResult Begin();
  void Finish();
  // For example, with pid 4321 the first two tokens are "lomund4321_1" and "lomund4321_2".
  std::string NewToken() { return "lomund" + std::to_string(::getpid()) + "_" + std::to_string(++next_token); }
  Variant Call(const char* interface, const char* method, GVariant* parameters, const char* reply_type);
  // Calls a method that answers through a Request object and waits for the
  // Response; `bounded`: give up after kAnswerTimeoutMs.
  void Request(const char* method, GVariant* parameters, const std::string& token, bool bounded);
  void OnEnded(const char* why);
};

namespace {

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) {
  auto* impl = static_cast<ScreenCast::Impl*>(data);
  // Only the first well-typed Response counts; later or malformed signals are dropped.
  if (impl->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  // The "@" form gives a new reference to the results, which the Variant then owns.
  g_variant_get(parameters, "(u@a{sv})", &impl->response, &results);
  impl->results = Variant(results);
  impl->answered = true;
}

void OnSessionClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                     gpointer data) {
  static_cast<ScreenCast::Impl*>(data)->OnEnded("the desktop closed the screen cast session");
}

void OnPortalVanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<ScreenCast::Impl*>(data)->OnEnded("the desktop portal went away");
}

gboolean OnAnswerTimeout(gpointer data) {
  static_cast<ScreenCast::Impl*>(data)->timed_out = true;
  // Fires once; removing the source leaves the wait loop to see timed_out.
  return G_SOURCE_REMOVE;
}

}  // namespace

Variant ScreenCast::Impl::Call(const char* interface, const char* method, GVariant* parameters,
                               const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                cancellable, &error);
  // A null reply, including one cut short by Close cancelling, becomes a Failure naming the
  // method.
  if (reply == nullptr) throw Failure{std::string(method) + " failed: " + ErrorText(error)};
  return Variant(reply);
}

void ScreenCast::Impl::Request(const char* method, GVariant* parameters, const std::string& token, bool bounded) {
  answered = false;
  timed_out = false;
  results = Variant();
  std::string path = PortalObjectPath("request", unique_name, token);
  const auto subscribe = [&](const std::string& at) {
    return g_dbus_connection_signal_subscribe(connection, kPortalName, "org.freedesktop.portal.Request", "Response",
                                              at.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, this, nullptr);
  };
  // The subscription is made before the call so a Response sent before the call returns cannot be
  // missed.
  guint subscription = subscribe(path);
  try {
    Variant handle = Call(kScreenCast, method, parameters, "(o)");
    const char* returned = nullptr;
    g_variant_get(handle.value, "(&o)", &returned);
    if (path != returned) {  // a portal older than handle tokens
      g_dbus_connection_signal_unsubscribe(connection, subscription);
      path = returned;
      // The subscription is moved to the path the portal returned.
      subscription = subscribe(path);
    }
  } catch (...) {
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    throw;
  }
  GSource* timeout = nullptr;
  if (bounded) {
    timeout = g_timeout_source_new(kAnswerTimeoutMs);
    g_source_set_callback(timeout, OnAnswerTimeout, this, nullptr);
    g_source_attach(timeout, context);
  }
  while (!answered && !timed_out && !stop.load()) g_main_context_iteration(context, TRUE);
  if (timeout != nullptr) {
    g_source_destroy(timeout);
    g_source_unref(timeout);
  }
  g_dbus_connection_signal_unsubscribe(connection, subscription);
  if (timed_out) throw Failure{std::string(method) + " got no answer from the portal"};
}

StartResult ScreenCast::Impl::Begin() {
  StartResult result;
  GError* error = nullptr;
  // A private connection is built from the address instead of the shared bus connection, so Finish
  // can close it without touching other users; both steps honour the cancellable.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (address == nullptr) throw Failure{"no session bus: " + ErrorText(error)};
  connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  g_free(address);
  if (connection == nullptr) throw Failure{"no session bus: " + ErrorText(error)};
  // Losing the bus must not terminate the whole process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  unique_name = g_dbus_connection_get_unique_name(connection);

  Variant properties =
      Call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kScreenCast), "(a{sv})");
  // GetAll's reply is a one-element tuple; child 0 is the property dictionary.
  Variant dict(g_variant_get_child_value(properties.value, 0));
  const Capabilities capabilities = ParseCapabilities(dict.value);

  // The session token names the session's path; the other token names the request's path.
  const std::string session_token = NewToken();
  std::string token = NewToken();
  GVariantBuilder create;
  g_variant_builder_init(&create, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&create, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&create, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  Request("CreateSession", g_variant_new("(a{sv})", &create), token, true);
  if (!answered) return result;  // closed meanwhile
  if (OutcomeOf(response) != StartOutcome::Started) throw Failure{"the portal refused to create a session"};
  session_handle = ParseSessionHandle(results.value);
  // Without a handle in the reply, the session is taken to sit at the path built from its token.
  if (session_handle.empty()) session_handle = PortalObjectPath("session", unique_name, session_token);
  if (!g_variant_is_object_path(session_handle.c_str())) throw Failure{"the portal named no valid session"};
  // Subscribed only once a valid session path is known; both watches end the cast through OnEnded.
  closed_subscription = g_dbus_connection_signal_subscribe(
      connection, kPortalName, "org.freedesktop.portal.Session", "Closed", session_handle.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, OnSessionClosed, this, nullptr);
  portal_watch = g_bus_watch_name_on_connection(connection, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                OnPortalVanished, this, nullptr);

  token = NewToken();
  // Mirrors the condition under which SelectSourcesOptions puts the restore token in.
  result.restore_token_sent = capabilities.version >= 4 && !options.restore_token.empty();
  Request("SelectSources",
          g_variant_new("(o@a{sv})", session_handle.c_str(), SelectSourcesOptions(capabilities, options, token)),
          token, true);
  if (!answered) return result;
  if (OutcomeOf(response) != StartOutcome::Started) throw Failure{"the portal refused the source selection"};

  token = NewToken();
  GVariantBuilder start;
  g_variant_builder_init(&start, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&start, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The user may take as long as they like over the chooser.
  Request("Start", g_variant_new("(osa{sv})", session_handle.c_str(), "", &start), token, false);
  if (!answered) return result;
  result.outcome = OutcomeOf(response);
  // A cancelled chooser is returned without an error text.
  if (result.outcome == StartOutcome::Cancelled) return result;
  if (result.outcome == StartOutcome::Failed) throw Failure{"the portal could not start the screen cast"};
  StartReply reply = ParseStartResults(results.value);
  if (!reply.source) throw Failure{"the portal started no stream"};
  result.source = *reply.source;
  result.restore_token = std::move(reply.restore_token);

  GVariantBuilder open;
  g_variant_builder_init(&open, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* fds = nullptr;
  GVariant* handle = g_dbus_connection_call_with_unix_fd_list_sync(
      connection, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", session_handle.c_str(), &open), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, cancellable, &error);
  if (handle == nullptr) throw Failure{"OpenPipeWireRemote failed: " + ErrorText(error)};
  gint32 index = -1;
  g_variant_get(handle, "(h)", &index);
  g_variant_unref(handle);
  // The index from the reply picks the fd in the attached list; g_unix_fd_list_get returns a
  // duplicate, so the list can be dropped after.
  const int remote = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (remote < 0) throw Failure{"the portal handed over no PipeWire remote: " + ErrorText(error)};
  {
    std::lock_guard lock(mutex);
    // Guarded because TakePipeWireFd may run on another thread.
    fd = remote;
  }
  owner->source_ = result.source;
  return result;
}

void ScreenCast::Impl::OnEnded(const char* why) {
  // exchange makes the log and the handler happen once, whichever of the session-closed and
  // portal-vanished signals comes first.
  if (owner->ended_.exchange(true)) return;
  LOMUND_LOG_INFO("{}", why);
  std::lock_guard lock(mutex);
  // When no handler is set yet, SetEndedHandler calls it on arrival instead.
  if (ended_handler && !ended_reported) {
    ended_reported = true;
    ended_handler();
  }
}

// Starting, reporting and the wait for an end all happen on the session thread, with its own
// context as the thread default throughout.
void ScreenCast::Impl::Run() {
  g_main_context_push_thread_default(context);
  StartResult result;
  try {
    result = Begin();
  } catch (const Failure& failure) {
    result.outcome = StartOutcome::Failed;
    result.error = failure.text;
    if (!stop.load()) LOMUND_LOG_WARN("screen cast: {}", failure.text);
  }
  // After Close, the result is not reported; on_started is cleared either way so what it holds is
  // released on this thread.
  if (!stop.load()) on_started(result);
  on_started = nullptr;
  // Only a started cast waits for signals; any other outcome goes straight to Finish.
  if (result.outcome == StartOutcome::Started) {
    while (!stop.load()) g_main_context_iteration(context, TRUE);
  }
  Finish();
  g_main_context_pop_thread_default(context);
}

void ScreenCast::Impl::Finish() {
  // A null connection means Begin never reached the bus, so there is nothing to undo.
  if (connection == nullptr) return;
  if (portal_watch != 0) g_bus_unwatch_name(portal_watch);
  if (closed_subscription != 0) g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
  // Close is sent only when the portal has not already ended the session itself.
  if (!session_handle.empty() && !owner->ended_.load()) {
    // Sent without waiting for an answer (the desktop closes its chooser
    // too), so that a portal slow to answer holds nothing up.
    g_dbus_connection_call(connection, kPortalName, session_handle.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  connection = nullptr;
  // Let the dropped subscriptions' clean-ups run.
  while (g_main_context_iteration(context, FALSE)) {
  }
}

ScreenCast::ScreenCast(StartOptions options, StartedHandler on_started)
    : impl_(std::make_unique<Impl>(this, std::move(options), std::move(on_started))) {}

// The thread captures a raw Impl pointer; this stays valid because the destructor's Close joins
// the thread before Impl is destroyed.
std::shared_ptr<ScreenCast> ScreenCast::Start(StartOptions options, StartedHandler on_started) {
  std::shared_ptr<ScreenCast> cast(new ScreenCast(std::move(options), std::move(on_started)));
  Impl* impl = cast->impl_.get();
  impl->thread = std::thread([impl] { impl->Run(); });
  return cast;
}

ScreenCast::~ScreenCast() { Close(); }

void ScreenCast::Close() {
  // stop is stored before the wake-up, so the woken iteration's loop condition sees it; cancelling
  // makes a blocking D-Bus call return at once.
  impl_->stop.store(true);
  g_cancellable_cancel(impl_->cancellable);
  g_main_context_wakeup(impl_->context);
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ScreenCast::TakePipeWireFd() {
  std::lock_guard lock(impl_->mutex);
  // A second call returns -1; the caller owns the fd returned.
  return std::exchange(impl_->fd, -1);
}

void ScreenCast::SetEndedHandler(EndedHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->ended_handler = std::move(handler);
  // When the cast has already ended, a newly set handler is called at once, still under the lock,
  // and at most once overall.
  if (ended_.load() && impl_->ended_handler && !impl_->ended_reported) {
    impl_->ended_reported = true;
    impl_->ended_handler();
  }
}

// A one-off synchronous query on the shared session bus connection, bounded to five seconds; any
// failure or a value that is not a uint32 gives 0.
std::uint32_t AvailableSourceTypes() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    g_clear_error(&error);
    return 0;
  }
  constexpr int kQueryTimeoutMs = 5'000;
  GVariant* reply = g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", kScreenCast, "AvailableSourceTypes"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kQueryTimeoutMs,
                                                nullptr, &error);
  g_object_unref(connection);
  std::uint32_t types = 0;
  if (reply == nullptr) {
    g_clear_error(&error);
    return 0;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) types = g_variant_get_uint32(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return types;
}

}  // namespace lomund::platform::portal
