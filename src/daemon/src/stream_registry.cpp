/*
 * Maps tokens to published streams under one mutex; Publish replaces any stream already under the
 * token. Both Withdraw overloads take the entry out under the lock and close the stream after
 * letting go of it. The one given a stream erases the entry only while it still holds that same
 * stream, so a newer stream under the token stays, but it closes the given stream either way.
 */
#include "lomund/daemon/stream_registry.h"

#include <utility>

#include "lomund/log.h"

namespace lomund::daemon {

void StreamRegistry::Publish(const std::string& token, std::shared_ptr<MediaStream> stream) {
  std::lock_guard lock(mutex_);
  // A null stream is logged with an empty label and stored like any other.
  LOMUND_LOG_INFO("publish label={} token={}", stream ? stream->label() : std::string(), token);
  streams_[token] = std::move(stream);
}

std::shared_ptr<MediaStream> StreamRegistry::Find(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(token);
  return it == streams_.end() ? nullptr : it->second;
}

void StreamRegistry::Withdraw(const std::string& token) {
  std::shared_ptr<MediaStream> stream = Unpublish(token);
  if (!stream) return;
  // Bus and subscription locks are never taken under the registry lock.
  LOMUND_LOG_INFO("withdraw label={}", stream->label());
  stream->Close();
}

void StreamRegistry::Withdraw(const std::string& token, const std::shared_ptr<MediaStream>& stream) {
  if (!stream) return;
  {
    std::lock_guard lock(mutex_);
    const auto it = streams_.find(token);
    // The entry is erased only when the token still maps to this very stream.
    if (it != streams_.end() && it->second == stream) streams_.erase(it);
  }
  LOMUND_LOG_INFO("withdraw label={}", stream->label());
  stream->Close();
}

std::shared_ptr<MediaStream> StreamRegistry::Unpublish(const std::string& token) {
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(token);
  if (it == streams_.end()) return nullptr;
  // Moved out before the erase, so the caller receives the registry's reference.
  std::shared_ptr<MediaStream> stream = std::move(it->second);
  streams_.erase(it);
  return stream;
}

}  // namespace lomund::daemon
