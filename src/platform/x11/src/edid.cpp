#include "lomund/platform/x11/monitors.h"

namespace lomund::platform::x11 {

std::string EdidMonitorName(std::span<const std::uint8_t> edid) {
  // Four 18-byte descriptors follow the base block's fixed fields; a display
  // descriptor starts with three zero bytes and its tag, then 13 bytes of text.
  constexpr std::size_t kFirstDescriptor = 54;
  constexpr std::size_t kDescriptorSize = 18;
  constexpr std::uint8_t kDisplayNameTag = 0xFC;
  for (std::size_t offset = kFirstDescriptor; offset + kDescriptorSize <= edid.size() && offset < 126;
       offset += kDescriptorSize) {
    const auto d = edid.subspan(offset, kDescriptorSize);
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != kDisplayNameTag) continue;
    std::string name;
    for (std::size_t i = 5; i < kDescriptorSize && d[i] != 0x0A; ++i) {
      if (d[i] >= 0x20 && d[i] < 0x7F) name.push_back(static_cast<char>(d[i]));
    }
    const auto first = name.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return name.substr(first, name.find_last_not_of(' ') - first + 1);
  }
  return {};
}

}  // namespace lomund::platform::x11
