#pragma once
// Published streams by share code.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lomund/daemon/media_stream.h"

namespace lomund::daemon {

class StreamRegistry {
 public:
  StreamRegistry() = default;
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // Puts the stream under the token, replacing (without closing) any stream
  // already there.
  void Publish(const std::string& token, std::shared_ptr<MediaStream> stream);
  // The stream under the token, or null.
  std::shared_ptr<MediaStream> Find(const std::string& token) const;
  // Takes the stream out and closes it; an unknown token does nothing.
  void Withdraw(const std::string& token);
  // Closes `stream`, taking it out only while it is the one under the token:
  // the end of a stream that was replaced leaves its successor served.
  void Withdraw(const std::string& token, const std::shared_ptr<MediaStream>& stream);
  // Takes the stream out without closing it; null when absent.
  std::shared_ptr<MediaStream> Unpublish(const std::string& token);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MediaStream>> streams_;
};

}  // namespace lomund::daemon
