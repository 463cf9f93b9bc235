#pragma once
// Window and monitor handles: opaque pointer-sized values made from an X
// window id or a monitor's name atom; null is no window or monitor.

#include <cstdint>

namespace lomund::capture {

struct WindowHandleTag;
struct MonitorHandleTag;
using HWND = WindowHandleTag*;
using HMONITOR = MonitorHandleTag*;

inline HWND WindowHandle(std::uint32_t window) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}
inline std::uint32_t WindowId(HWND handle) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}
inline HMONITOR MonitorHandle(std::uint32_t name_atom) {
  return reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(name_atom));
}
inline std::uint32_t MonitorAtom(HMONITOR handle) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace lomund::capture
