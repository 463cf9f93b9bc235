/*
 * Maps result codes to readable text. A code carrying an errno gets the C library's message. Any
 * other code is looked up first in the fixed core table, then in texts that other modules add
 * through RegisterHResultTexts under a mutex. An unknown code yields an empty string, which
 * HResultToString treats as having no message.
 */
#include "lomund/hresult.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace lomund {
namespace {

constexpr HResultText kCoreTexts[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "Incorrect function."},
    {E_NOTIMPL, "Not implemented"},
    {E_POINTER, "Invalid pointer"},
    {E_FAIL, "Unspecified error"},
    {E_INVALIDARG, "The parameter is incorrect."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."},
    {HRESULT_TIMEOUT, "This operation returned because the timeout period expired."},
    {AUDCLNT_S_BUFFER_EMPTY, "The audio buffer is empty."},
    {MF_E_TRANSFORM_NEED_MORE_INPUT, "The transform cannot produce output until it gets more input samples."},
    {MF_E_TRANSFORM_STREAM_CHANGE, "The transform cannot produce output until it gets a new stream format."},
    {MF_E_NO_EVENTS_AVAILABLE, "There are no events available in the queue."},
    {MF_E_SHUTDOWN, "The object has been shut down."},
};

std::mutex g_mutex;
std::vector<HResultText>& Registered() {
  // This function-local static is built on first use, so registrations made from other static
  // initialisers find it ready.
  static std::vector<HResultText> texts;
  return texts;
}

bool IsErrnoCode(HRESULT code) {
  // A code counts as an errno when its upper 16 bits match the errno facility pattern; its lower
  // 16 bits then hold the errno value.
  return (static_cast<std::uint32_t>(code) & 0xFFFF0000u) == (0xA0000000u | (kErrnoFacility << 16));
}

}  // namespace

void RegisterHResultTexts(std::span<const HResultText> texts) {
  const std::lock_guard lock(g_mutex);
  // Duplicates are kept. Because lookup returns the first match, the earliest registration for a
  // code wins.
  Registered().insert(Registered().end(), texts.begin(), texts.end());
}

std::string SystemErrorMessage(HRESULT code) {
  if (IsErrnoCode(code)) {
    char buffer[256];
    return std::string(strerror_r(static_cast<int>(code & 0xFFFF), buffer, sizeof buffer));
  }
  // The core table is constant, so it needs no lock. It is searched before the registered texts,
  // so they cannot override its entries.
  for (const HResultText& entry : kCoreTexts) {
    if (entry.code == code) return std::string(entry.text);
  }
  const std::lock_guard lock(g_mutex);
  for (const HResultText& entry : Registered()) {
    if (entry.code == code) return std::string(entry.text);
  }
  return {};
}

}  // namespace lomund
