#pragma once
// The check at start-up for a newer version: one HTTPS GET on a thread of its
// own, the rules for what is offered, and the version the user skipped.

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lomund::ui {

struct Release {
  std::string version;  // never empty
  std::string url;      // the release page
};

struct HttpsGetOptions {
  // Certificates to trust instead of the system's store; verification stays on.
  std::string ca_file;
  // Set from another thread to give up within about a second.
  const std::atomic<bool>* cancel = nullptr;
};

// Called on `window`'s thread with an offered release and the current version.
using UpdateOfferHandler = std::function<void(const Release& release, const QString& current_version)>;

class UpdateCheck;

// Returns at once. An empty URL starts nothing. Otherwise fetches the URL on a
// new thread and, when a release is offered, queues `on_offer` to `window`'s
// thread; it does not run once the window is gone. Throws std::system_error
// when the thread cannot be made.
UpdateCheck CheckForUpdate(QObject* window, QString current_version, QString update_url, UpdateOfferHandler on_offer,
                           HttpsGetOptions options = {});

// Owns a running check: resetting or destroying it cancels the request and
// joins the thread. Reset it before the window goes, so the thread never
// looks at a window being destroyed.
class UpdateCheck {
 public:
  UpdateCheck() = default;
  ~UpdateCheck();
  UpdateCheck(UpdateCheck&& other) noexcept;
  UpdateCheck& operator=(UpdateCheck&& other) noexcept;

  // Cancels and joins; nothing more is reported afterwards.
  void Reset();
  // Whether a check thread was started and not yet joined.
  bool running() const { return state_ != nullptr; }
  // Whether the started check has come to its end by itself (an offer
  // queued, nothing to offer, or no answer); false when none was started.
  bool finished() const;

 private:
  struct State;
  explicit UpdateCheck(std::unique_ptr<State> state);
  friend UpdateCheck CheckForUpdate(QObject*, QString, QString, UpdateOfferHandler, HttpsGetOptions);

  std::unique_ptr<State> state_;
};

// The body of a 200 answer of at most 8192 bytes; none for anything else,
// including a URL that is not HTTPS.
std::optional<std::string> HttpsGet(const QString& url, const HttpsGetOptions& options = {});

std::optional<Release> ParseRelease(const std::string& body);
// Decimal parts of 0 to 2147483647 separated by "."; one trailing "." is
// allowed.
std::optional<std::vector<std::uint32_t>> ParseVersion(std::string_view text);
bool IsNewerVersion(const std::string& current, const std::string& candidate);
bool IsOffered(const std::string& current, const Release& release, const std::string& skipped);

std::string LoadSkippedVersion();
void SaveSkippedVersion(const std::string& version);

}  // namespace lomund::ui
