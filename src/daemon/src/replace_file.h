#pragma once
// Replacing a file without ever writing into the old one: the new content
// goes to a temporary file in the same folder, is flushed to disk, then
// renamed over the old name. A running program keeps its old file, a
// symlink is replaced rather than written through, and a crash leaves
// either the old file or the new one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace lomund::daemon {

// Copies `from` over `to`, with `from`'s permissions. Throws
// std::filesystem::filesystem_error.
void CopyReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes `content` over `path` with the given permissions. Throws
// std::filesystem::filesystem_error.
void WriteReplacing(const std::filesystem::path& path, std::string_view content, mode_t mode);
// Removes the temporary files that replacements of `path` cut short (by a
// kill, say) left beside it: regular files named exactly as a replacement of
// `path` names them, nothing else. Returns their names; never throws.
std::vector<std::string> RemoveReplacementLeftovers(const std::filesystem::path& path);

}  // namespace lomund::daemon
