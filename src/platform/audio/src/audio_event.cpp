/*
 * Implements the auto-reset event with a nonblocking eventfd. Set adds one to its counter, and
 * Wait polls it and then reads the counter, which resets it to zero. Several Sets before one Wait
 * therefore wake it only once.
 */
#include "lomund/platform/audio/audio_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace lomund::platform::audio {

AudioEvent::AudioEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

AudioEvent::~AudioEvent() { close(fd_); }

void AudioEvent::Set() noexcept {
  const std::uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

bool AudioEvent::Wait(std::chrono::milliseconds timeout) noexcept {
  pollfd fd{fd_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  std::uint64_t count = 0;
  return read(fd_, &count, sizeof count) == sizeof count;
}

}  // namespace lomund::platform::audio
