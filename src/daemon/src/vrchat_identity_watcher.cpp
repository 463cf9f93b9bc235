/*
 * Learns which VRChat account is signed in by tailing the newest output_log_*.txt in VRChat's log
 * folder. Each Poll picks the newest log and reads the bytes appended since the saved offset in 64
 * KiB chunks. State::Consume splits those bytes into whole lines, and ScanLines hands the text
 * after each marker to ParseAuthenticatedUser; the last valid parse wins. The account, log path,
 * offset and partial line live in State under its mutex, so Account and LogPath can be read while
 * another thread polls.
 */
#include "lomund/daemon/vrchat_identity_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "lomund/log.h"
#include "lomund/platform/sys/file_descriptor.h"
#include "lomund/platform/sys/vrchat_prefix.h"

namespace lomund::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "User Authenticated: ";
constexpr std::string_view kLogPrefix = "output_log_";
constexpr std::string_view kLogSuffix = ".txt";
constexpr std::size_t kChunk = 64 * 1024;
// A partial line that grows past 1 MiB without a line feed is discarded.
constexpr std::size_t kMaxPending = 1024 * 1024;

bool IsLogName(const std::string& name) {
  return name.starts_with(kLogPrefix) && name.ends_with(kLogSuffix);
}

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

struct VRChatIdentityWatcher::State {
  fs::path folder;
  // No folder was given: VRChat's is looked for at each poll until found,
  // since it appears only when VRChat first runs in its prefix.
  bool find_folder = false;
  // Guards the account, log path, offset and partial line; folder and find_folder are touched only
  // by the constructor and Poll.
  mutable std::mutex mutex;
  std::string user_id;
  std::string display_name;
  fs::path log_path;
  // Bytes of log_path already consumed; the next read starts here.
  std::uint64_t offset = 0;
  std::string pending;

  // Hands each line of `lines` (whole lines, each ending in a line feed)
  // that holds the marker to the parser; a later line wins.
  void ScanLines(std::string_view lines) {
    for (std::size_t pos = 0;;) {
      const std::size_t marker = lines.find(kMarker, pos);
      if (marker == std::string_view::npos) return;
      // Every slice passed in ends in a line feed, so line_end is always found and the marker's
      // text stops at it.
      const std::size_t line_end = lines.find('\n', marker);
      VRChatAccount parsed;
      if (ParseAuthenticatedUser(lines.substr(marker + kMarker.size(), line_end - marker - kMarker.size()), parsed)) {
        user_id = std::move(parsed.user_id);
        display_name = std::move(parsed.display_name);
      }
      pos = line_end + 1;
    }
  }

  // Takes one chunk read from the log: completes the line pending from
  // earlier chunks, scans the whole lines, and keeps the incomplete rest.
  void Consume(std::string_view chunk) {
    const std::size_t first_feed = chunk.find('\n');
    if (first_feed != std::string_view::npos) {
      pending.append(chunk.substr(0, first_feed + 1));
      ScanLines(pending);
      pending.clear();
      const std::size_t last_feed = chunk.rfind('\n');
      // With pending "ab" and chunk "c\nde\nf", "abc\n" is scanned first, then "de\n" (from after
      // the first feed up to and including the last), and "f" is kept as pending.
      ScanLines(chunk.substr(first_feed + 1, last_feed - first_feed));
      chunk.remove_prefix(last_feed + 1);
    }
    pending.append(chunk);
    if (pending.size() > kMaxPending) pending.clear();
  }
};

VRChatIdentityWatcher::VRChatIdentityWatcher(fs::path log_folder) : state_(std::make_unique<State>()) {
  state_->find_folder = log_folder.empty();
  state_->folder = state_->find_folder ? VRChatLogDirectory() : std::move(log_folder);
}

VRChatIdentityWatcher::~VRChatIdentityWatcher() = default;

bool VRChatIdentityWatcher::Poll() {
  State& s = *state_;
  if (s.find_folder && s.folder.empty()) s.folder = VRChatLogDirectory();
  const fs::path newest = NewestOutputLog(s.folder);
  std::lock_guard lock(s.mutex);
  // Captured under the lock so that the return value reports whether this call changed the
  // account.
  const std::string old_id = s.user_id;
  const std::string old_name = s.display_name;
  if (newest.empty()) return false;
  // A different newest log is read from its start.
  if (newest != s.log_path) {
    LOMUND_LOG_DEBUG("tailing {}", newest.filename().string());
    s.log_path = newest;
    s.offset = 0;
    s.pending.clear();
  }
  std::error_code error;
  const std::uintmax_t size = fs::file_size(s.log_path, error);
  if (error) return false;
  // A file now shorter than the saved offset is read again from byte 0.
  if (size < s.offset) {
    s.offset = 0;
    s.pending.clear();
  }
  if (size == s.offset) return false;

  const platform::FileDescriptor file(::open(s.log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    LOMUND_LOG_DEBUG("could not open {}", s.log_path.filename().string());
    return false;
  }
  if (::lseek(file.get(), static_cast<off_t>(s.offset), SEEK_SET) < 0) return false;
  std::vector<char> chunk(kChunk);
  // Reads to end of file and retries reads interrupted by a signal; a read error stops the loop,
  // keeping what was consumed so far.
  while (true) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    s.offset += static_cast<std::uint64_t>(got);
    s.Consume(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  // True only when the id or display name differs from what it was before this call.
  if (s.user_id == old_id && s.display_name == old_name) return false;
  LOMUND_LOG_INFO("account name={}", s.display_name);
  LOMUND_LOG_DEBUG("account id={}", s.user_id);
  return true;
}

VRChatAccount VRChatIdentityWatcher::Account() const {
  std::lock_guard lock(state_->mutex);
  return VRChatAccount{state_->user_id, state_->display_name};
}

fs::path VRChatIdentityWatcher::LogPath() const {
  std::lock_guard lock(state_->mutex);
  return state_->log_path;
}

fs::path VRChatLogDirectory() {
  return platform::FindPathIgnoringCase(platform::LocalAppDataLow(), "VRChat/VRChat");
}

fs::path NewestOutputLog(const fs::path& folder) {
  std::error_code error;
  // A missing folder, an unreadable folder or a listing error gives an empty path.
  if (folder.empty() || !fs::is_directory(folder, error)) return {};
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (it->is_regular_file(type_error) && IsLogName(it->path().filename().string())) {
      candidates.push_back(it->path());
    }
  }
  if (error) return {};
  // Windows lists a folder sorted by name; readdir does not. Sorting first
  // keeps "of equal times the first wins" meaning the smallest name.
  std::sort(candidates.begin(), candidates.end());
  fs::path newest;
  fs::file_time_type newest_time{};
  for (const fs::path& candidate : candidates) {
    std::error_code time_error;
    const fs::file_time_type time = fs::last_write_time(candidate, time_error);
    if (time_error) continue;
    // A later time must be strictly greater, so a tie keeps the smaller name; files whose time
    // cannot be read are skipped.
    if (newest.empty() || time > newest_time) {
      newest = candidate;
      newest_time = time;
    }
  }
  return newest;
}

bool ParseAuthenticatedUser(std::string_view rest, VRChatAccount& out) {
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ' || rest.back() == '\t')) {
    rest.remove_suffix(1);
  }
  if (rest.size() < 2 || rest.back() != ')') return false;
  const std::size_t open = rest.find(" (");
  if (open == std::string_view::npos) return false;
  // "Alice (abc12345)" has its " (" at position 5, so the id is the 8 characters from position 7
  // up to the closing parenthesis and the name is "Alice". A name containing " (" splits at the
  // first one, and the id check then fails.
  std::string id(rest.substr(open + 2, rest.size() - 1 - (open + 2)));
  if (!LooksLikeUserId(id)) return false;
  out.user_id = std::move(id);
  out.display_name = std::string(rest.substr(0, open));
  return true;
}

bool LooksLikeUuidUserId(const std::string& id) {
  // "usr_" followed by 36 characters, with dashes at positions 8, 13, 18 and 23 of those and hex
  // digits everywhere else.
  if (id.size() != 40 || !id.starts_with("usr_")) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = id[4 + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !IsHexDigit(c)) return false;
  }
  return true;
}

bool LooksLikeLegacyUserId(const std::string& id) {
  // Six to twenty letters or digits.
  return id.size() >= 6 && id.size() <= 20 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool LooksLikeUserId(const std::string& id) { return LooksLikeUuidUserId(id) || LooksLikeLegacyUserId(id); }

// One poll on a fresh watcher reads the whole newest log; with no log found the account is empty.
VRChatAccount CurrentVRChatAccount() {
  VRChatIdentityWatcher watcher({});
  watcher.Poll();
  return watcher.Account();
}

}  // namespace lomund::daemon
