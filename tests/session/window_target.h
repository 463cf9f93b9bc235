#pragma once
// A share of one of the window helper's windows, its sound taken from the
// helper's process or, when asked, from the whole device.

#include <cstdint>
#include <string>

#include "lomund/session/sharing.h"
#include "lomund/test/helper_process.h"

namespace lomund::session {

inline ShareTarget WindowTarget(const lomund::test::HelperProcess& window, const std::string& label,
                                bool whole_device_audio = false) {
  ShareTarget target;
  target.target.window = capture::WindowHandle(window.window());
  target.label = label;
  target.process_id = static_cast<std::uint32_t>(window.pid());
  target.whole_device_audio = whole_device_audio;
  return target;
}

}  // namespace lomund::session
