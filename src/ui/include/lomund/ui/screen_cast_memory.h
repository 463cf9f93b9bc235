#pragma once
// The desktop's last screen-cast choice, as the settings store keeps it under
// "screenCast/": the portal's restore token and the source kinds that were
// asked for. With it, "Share the same again" can skip the desktop's chooser.

#include <cstdint>
#include <optional>
#include <string>

namespace lomund::ui {

struct ScreenCastMemory {
  std::string restore_token;
  std::uint32_t types = 0;  // bits of platform::portal::SourceType

  bool operator==(const ScreenCastMemory&) const = default;
};

// None when nothing is kept, or when what is kept is not a token the portal
// could have given (it is then forgotten, with a warning).
std::optional<ScreenCastMemory> LoadScreenCastMemory();
// An empty token forgets the choice.
void SaveScreenCastMemory(const ScreenCastMemory& memory);
void ForgetScreenCastMemory();

}  // namespace lomund::ui
