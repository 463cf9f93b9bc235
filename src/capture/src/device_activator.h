#pragma once
// The whole-device loopback on sound clients of the caller's choosing, so that
// tests can hand in scripted clients.

#include <functional>
#include <memory>

#include "lomund/capture/audio_capturer.h"
#include "lomund/platform/audio/audio_client.h"

namespace lomund::capture {

// Makes a fresh client on each call.
using DeviceActivator = std::function<platform::audio::AudioClientPtr()>;
std::unique_ptr<IAudioCapturer> CreateDeviceLoopbackCapturer(const AudioFormat& format,
                                                             const DeviceActivator& activate);

}  // namespace lomund::capture
