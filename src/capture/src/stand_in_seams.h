#pragma once
// The places where capture meets the X11 and PulseAudio stand-ins, so that
// tests can hand in the facts or sound clients of their own choosing.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lomund/capture/audio_capturer.h"
#include "lomund/capture/capturable.h"
#include "lomund/platform/audio/audio_client.h"
#include "lomund/platform/x11/monitors.h"
#include "lomund/platform/x11/window_facts.h"

namespace lomund::capture {

bool IsCapturableWindow(const platform::x11::WindowFacts& window, std::uint32_t own_pid);
// Monitor entries from RandR's list: when X marks none primary, the one at
// 0,0 is; the primary one is moved to the front, the others keep their order.
std::vector<CapturableMonitor> MonitorsFromFacts(const std::vector<platform::x11::MonitorFacts>& facts);

// The whole-device capturer on clients from `activate` (a fresh one each
// call).
using DeviceActivator = std::function<platform::audio::AudioClientPtr()>;
std::unique_ptr<IAudioCapturer> CreateDeviceLoopbackCapturer(const AudioFormat& format,
                                                             const DeviceActivator& activate);

}  // namespace lomund::capture
