#pragma once
// Read-only access to one key of a Wine registry file (the prefix's user.reg
// holds HKEY_CURRENT_USER). Wine keeps values sorted without regard to case,
// so file order is the order Windows would enumerate them in.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lomund::platform {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegQword = 11;

struct RegValue {
  std::u16string name;  // empty for the key's default value
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

class RegKey {
 public:
  // The key at `path` (components separated by '\', any case) of the Wine
  // registry file, or nothing when the file, its header or the key is
  // missing.
  static std::optional<RegKey> Open(const std::filesystem::path& file, std::u16string_view path);
  static std::optional<RegKey> Read(std::istream& in, std::u16string_view path);

  const std::vector<RegValue>& Values() const { return values_; }
  // The value with this name in any case, or null.
  const RegValue* Find(std::u16string_view name) const;

 private:
  std::vector<RegValue> values_;
};

// HKEY_CURRENT_USER of VRChat's prefix: <prefix>/user.reg; empty when no
// prefix was found.
std::filesystem::path CurrentUserRegistryFile();

}  // namespace lomund::platform
