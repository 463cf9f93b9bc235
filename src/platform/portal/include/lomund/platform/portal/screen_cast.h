#pragma once
// A ScreenCast session of the desktop portal (org.freedesktop.portal.ScreenCast):
// it asks the desktop for one source — the desktop shows its own chooser, or
// restores an earlier choice from a restore token — and hands over the
// PipeWire remote that carries the source's pictures. The session runs on a
// thread of its own, so nothing here blocks the caller on the portal or on
// the user.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lomund::platform::portal {

// The portal's source kinds, as bits of AvailableSourceTypes.
enum SourceType : std::uint32_t { kMonitorSource = 1, kWindowSource = 2, kVirtualSource = 4 };

// The source kinds the session bus's ScreenCast portal offers; 0 when there
// is no such portal. Waits for the bus at most a few seconds: call it off a
// GUI thread.
std::uint32_t AvailableSourceTypes();

struct StartOptions {
  std::uint32_t types = kMonitorSource;  // bits of SourceType
  // An earlier session's token: the portal may restore that choice instead
  // of asking. Empty: the chooser opens.
  std::string restore_token;
};

// The source as the portal describes it; what it leaves out stays unset.
struct SourceDescription {
  std::uint32_t node_id = 0;  // the PipeWire node of the stream
  bool has_position = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool has_size = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_type = 0;  // a SourceType; 0 when not said
  std::string id;                 // the portal's identifier of the stream, if any
};

enum class StartOutcome { Started, Cancelled, Failed };

struct StartResult {
  StartOutcome outcome = StartOutcome::Failed;
  std::string error;  // Failed: what went wrong
  SourceDescription source;
  // The token for the next session (empty when the portal gave none); a
  // token stays good for one restore only.
  std::string restore_token;
  // Whether a restore token went with the request. The portal does not say
  // whether it honoured it: a refused token just brings up the chooser.
  bool restore_token_sent = false;
};

class ScreenCast {
 public:
  using StartedHandler = std::function<void(const StartResult&)>;
  using EndedHandler = std::function<void()>;

  // Starts the session on its own thread; `on_started` runs there once with
  // the outcome (not at all when the session is closed first).
  static std::shared_ptr<ScreenCast> Start(StartOptions options, StartedHandler on_started);
  // Closes the session (a pending chooser too) and joins its thread.
  ~ScreenCast();
  ScreenCast(const ScreenCast&) = delete;
  ScreenCast& operator=(const ScreenCast&) = delete;

  // After a Started outcome: the PipeWire remote's fd, handed over once
  // (then -1); the caller owns it.
  int TakePipeWireFd();
  const SourceDescription& source() const { return source_; }

  // Runs once, on the session's thread, when the desktop ends the session
  // from outside; at once, on the caller's thread, when it already has.
  // An empty handler waits for a running call to end.
  void SetEndedHandler(EndedHandler handler);
  bool ended() const { return ended_.load(); }

  // Closes the session; the ended handler does not run for it. Must not be
  // called from a handler.
  void Close();

  // The session's machinery, private to its source file.
  struct Impl;

 private:
  explicit ScreenCast(StartOptions options, StartedHandler on_started);

  std::unique_ptr<Impl> impl_;
  SourceDescription source_;
  std::atomic<bool> ended_{false};
  friend struct Impl;
};

}  // namespace lomund::platform::portal
