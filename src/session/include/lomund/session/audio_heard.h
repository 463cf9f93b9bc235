#pragma once
// What a share's sound capture has brought lately, for the user to be told.

#include <cstdint>

namespace lomund::session {

enum class AudioHeard : std::uint8_t {
  Sound,
  OnlySilence,  // buffers, each marked silent: the application plays nothing
  Nothing,      // no buffers at all: the capture has stopped
};

}  // namespace lomund::session
