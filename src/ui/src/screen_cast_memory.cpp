/*
 * Persists the last screen-cast choice in QSettings and checks it on load. The token must be
 * non-empty and at most 128 characters from a small ASCII set, and types must be non-zero with no
 * bits outside kKnownTypes. A stored choice that fails these checks is removed at once, and saving
 * does not check, so a bad choice is caught at the next load.
 */
#include "lomund/ui/screen_cast_memory.h"

#include <QSettings>
#include <QString>
#include <algorithm>

#include "lomund/log.h"

namespace lomund::ui {
namespace {

constexpr const char* kTokenKey = "screenCast/restoreToken";
constexpr const char* kTypesKey = "screenCast/types";
// Portals hand out UUIDs; anything much longer did not come from one.
constexpr std::size_t kMaxTokenLength = 128;
// Only bits 1, 2 and 4 may be set; 0, or a value with any other bit such as 8, is rejected.
constexpr std::uint32_t kKnownTypes = 1 | 2 | 4;

bool IsTokenCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.';
}

bool IsPlausible(const ScreenCastMemory& memory) {
  return !memory.restore_token.empty() && memory.restore_token.size() <= kMaxTokenLength &&
         std::ranges::all_of(memory.restore_token, IsTokenCharacter) && memory.types != 0 &&
         (memory.types & ~kKnownTypes) == 0;
}

}  // namespace

std::optional<ScreenCastMemory> LoadScreenCastMemory() {
  const QSettings store;
  if (!store.contains(kTokenKey)) return std::nullopt;
  ScreenCastMemory memory;
  // Reading one character past the limit lets an over-long token fail the length check instead of
  // being cut to a valid length.
  memory.restore_token = store.value(kTokenKey).toString().left(kMaxTokenLength + 1).toStdString();
  memory.types = store.value(kTypesKey).toUInt();
  if (IsPlausible(memory)) return memory;
  LOMUND_LOG_WARN("the kept screen-cast choice is not one the desktop gave; forgetting it");
  ForgetScreenCastMemory();
  return std::nullopt;
}

void SaveScreenCastMemory(const ScreenCastMemory& memory) {
  if (memory.restore_token.empty()) return ForgetScreenCastMemory();
  QSettings store;
  store.setValue(kTokenKey, QString::fromStdString(memory.restore_token));
  store.setValue(kTypesKey, memory.types);
}

void ForgetScreenCastMemory() {
  QSettings store;
  store.remove(kTokenKey);
  store.remove(kTypesKey);
}

}  // namespace lomund::ui
