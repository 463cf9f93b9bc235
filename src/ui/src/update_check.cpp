/*
 * Checks for a newer release in the background and, if one should be offered, hands it to a
 * callback on the window's thread. CheckForUpdate starts a thread that runs RunCheck: HttpsGet
 * fetches the answer, ParseRelease reads it as JSON, and IsOffered weighs the version, the link
 * and the skipped version. If the window still exists, the offer is posted to it with a queued
 * call. UpdateCheck owns the shared State (cancel flag, finished flag and thread), and Reset
 * cancels and joins before freeing it. The version the user chose to skip is kept in QSettings.
 */
#include "lomund/ui/update_check.h"

#include <QPointer>
#include <QSettings>
#include <QUrl>
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "lomund/log.h"
#include "lomund/platform/sys/https_client.h"

namespace lomund::ui {

// The worker reaches this through a raw pointer, so it must outlive the thread; Reset ensures that
// by joining before freeing it.
struct UpdateCheck::State {
  std::atomic<bool> cancel{false};
  std::atomic<bool> finished{false};
  std::thread thread;
};

namespace {

// Passed to the platform fetch as max_body on every request.
constexpr std::size_t kMaxBody = 8192;
constexpr const char* kSkippedKey = "update/skippedVersion";

// options is taken by value so its cancel pointer can be set on this copy. window is a QPointer so
// that a window destroyed during the fetch is noticed.
void RunCheck(const std::atomic<bool>& cancel, QPointer<QObject> window, const QString& current_version,
              const QString& update_url, const UpdateOfferHandler& on_offer, HttpsGetOptions options) {
  options.cancel = &cancel;
  const std::optional<std::string> body = HttpsGet(update_url, options);
  if (!body) {
    LOMUND_LOG_DEBUG("no answer");
    return;
  }
  const std::optional<Release> release = ParseRelease(*body);
  if (!release) return;
  // The skipped version is read now, at check time, so one saved while the fetch ran still counts.
  if (!IsOffered(current_version.toStdString(), *release, LoadSkippedVersion())) return;
  LOMUND_LOG_INFO("{} is available", release->version);
  // A window deleted in the meantime leaves the pointer null, and the offer is dropped.
  QObject* context = window.data();
  if (context == nullptr) return;
  // A queued call runs the handler on the thread that owns context, not on this worker. release is
  // copied into the lambda because the local optional ends with this function.
  QMetaObject::invokeMethod(
      context, [on_offer, release = *release, current_version] { on_offer(release, current_version); },
      Qt::QueuedConnection);
}

}  // namespace

UpdateCheck::UpdateCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Destroying a check cancels it and waits for the worker to end.
UpdateCheck::~UpdateCheck() { Reset(); }

UpdateCheck::UpdateCheck(UpdateCheck&& other) noexcept = default;

// The running check is stopped and joined first, so its thread never sees a freed State.
UpdateCheck& UpdateCheck::operator=(UpdateCheck&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

// A check made from an empty URL has no state and stays unfinished.
bool UpdateCheck::finished() const { return state_ != nullptr && state_->finished.load(); }

// The flag is set before the join so that the fetch, which holds a pointer to it, can stop early.
// The join must come before reset because the thread still uses the State.
void UpdateCheck::Reset() {
  if (!state_) return;
  state_->cancel = true;
  if (state_->thread.joinable()) state_->thread.join();
  state_.reset();
}

UpdateCheck CheckForUpdate(QObject* window, QString current_version, QString update_url, UpdateOfferHandler on_offer,
                           HttpsGetOptions options) {
  // No URL starts no thread.
  if (update_url.isEmpty()) return {};
  auto state = std::make_unique<UpdateCheck::State>();
  // The State's address stays the same when the unique_ptr moves into UpdateCheck, so the raw
  // pointer captured here stays valid.
  state->thread = std::thread([state = state.get(), window = QPointer<QObject>(window),
                               current_version = std::move(current_version), update_url = std::move(update_url),
                               on_offer = std::move(on_offer), options = std::move(options)] {
    RunCheck(state->cancel, window, current_version, update_url, on_offer, options);
    // This is set however RunCheck ended: no answer, rejected release or offer posted.
    state->finished = true;
  });
  return UpdateCheck(std::move(state));
}

std::optional<std::string> HttpsGet(const QString& url, const HttpsGetOptions& options) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme() != "https" || parsed.host().isEmpty()) return std::nullopt;
  platform::HttpsRequest request;
  request.url = parsed.toEncoded().toStdString();
  request.user_agent = "Lomund";
  request.max_body = kMaxBody;
  request.ca_file = options.ca_file;
  request.cancel = options.cancel;
  std::optional<platform::HttpsResponse> response = platform::HttpsFetch(request);
  // Any status other than 200 counts as no answer.
  if (!response || response->status != 200) return std::nullopt;
  return std::move(response->body);
}

std::optional<Release> ParseRelease(const std::string& body) {
  // With exceptions off, malformed JSON gives a discarded value instead of throwing.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  const auto version = answer.find("version");
  const auto url = answer.find("url");
  if (version == answer.end() || url == answer.end() || !version->is_string() || !url->is_string()) {
    return std::nullopt;
  }
  Release release{version->get<std::string>(), url->get<std::string>()};
  if (release.version.empty()) return std::nullopt;
  return release;
}

// Splits on dots into numbers; one trailing dot is dropped, so "1.2." gives [1,2]. "", ".",
// "1..2", "1.2a", "+1" and "-1" give nullopt, and so does any part beyond the int32 range.
std::optional<std::vector<std::uint32_t>> ParseVersion(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::vector<std::uint32_t> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value < 0) return std::nullopt;
    parts.push_back(static_cast<std::uint32_t>(value));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Missing parts count as zero: "1.2" against "1.2.0" is not newer, while "1.2" against "1.10"
// compares 2 with 10 and is newer. An unreadable version on either side never counts as newer.
bool IsNewerVersion(const std::string& current, const std::string& candidate) {
  const auto have = ParseVersion(current);
  const auto offered = ParseVersion(candidate);
  if (!have || !offered) return false;
  const std::size_t count = std::max(have->size(), offered->size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t a = i < have->size() ? (*have)[i] : 0;
    const std::uint32_t b = i < offered->size() ? (*offered)[i] : 0;
    if (a != b) return a < b;
  }
  return false;
}

bool IsOffered(const std::string& current, const Release& release, const std::string& skipped) {
  return IsNewerVersion(current, release.version) && release.url.starts_with("https://") && release.version != skipped;
}

std::string LoadSkippedVersion() { return QSettings().value(kSkippedKey).toString().toStdString(); }

void SaveSkippedVersion(const std::string& version) {
  QSettings().setValue(kSkippedKey, QString::fromStdString(version));
}

}  // namespace lomund::ui
