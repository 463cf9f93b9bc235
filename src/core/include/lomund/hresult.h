#pragma once
// The HRESULT model: 32-bit status codes with the Windows meaning of the sign
// bit, the codes the program branches on, and their texts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lomund {

using HRESULT = std::int32_t;

constexpr HRESULT MakeHResult(std::uint32_t bits) noexcept { return static_cast<HRESULT>(bits); }
constexpr bool Failed(HRESULT hr) noexcept { return hr < 0; }
constexpr bool Succeeded(HRESULT hr) noexcept { return hr >= 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106);
inline constexpr HRESULT HRESULT_TIMEOUT = MakeHResult(0x800705B4);  // ERROR_TIMEOUT
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = MakeHResult(0x08890001);
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = MakeHResult(0xC00D6D72);
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = MakeHResult(0xC00D6D61);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = MakeHResult(0xC00D3E80);
inline constexpr HRESULT MF_E_SHUTDOWN = MakeHResult(0xC00D3E85);

// A failed system call as an HRESULT: severity and customer bits, the errno
// facility, and errno in the low 16 bits. Its text is strerror's.
inline constexpr std::uint32_t kErrnoFacility = 0x0E5;
constexpr HRESULT HResultFromErrno(int error) noexcept {
  return MakeHResult(0xA0000000u | (kErrnoFacility << 16) | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

struct HResultText {
  HRESULT code;
  std::string_view text;
};

// Lets a stand-in add the texts of its own codes. The texts must outlive the
// program (string literals).
void RegisterHResultTexts(std::span<const HResultText> texts);

// The text of a code, or empty when there is none.
std::string SystemErrorMessage(HRESULT code);

}  // namespace lomund
