#pragma once
// Secrets that only this user can read back: AES-256-GCM under a random key
// kept in the user's data folder ($XDG_DATA_HOME/Lomund/credential.key, mode
// 0600, folder 0700), made on first use. Another user, or another data
// folder, cannot open a blob.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lomund::platform {

// "LMC1", a 12-byte random nonce, the ciphertext and a 16-byte tag, with
// `purpose` as additional authenticated data. Throws std::runtime_error when
// the key cannot be made or read, or the encryption fails.
std::vector<std::uint8_t> ProtectForUser(std::string_view clear, std::string_view purpose);

// The clear text, or none when the blob is damaged, was made under another
// key or purpose, or the key cannot be read. Never makes a key.
std::optional<std::string> UnprotectForUser(std::span<const std::uint8_t> blob, std::string_view purpose);

// Where the key lives for this process's environment.
std::filesystem::path UserKeyPath();

}  // namespace lomund::platform
