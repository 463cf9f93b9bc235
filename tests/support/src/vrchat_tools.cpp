#include "lomund/test/vrchat_tools.h"

#include <functional>

namespace lomund::test {
namespace {

namespace fs = std::filesystem;

std::string Describe(const fs::path& path) {
  std::error_code error;
  if (fs::is_symlink(path, error)) return "symlink to " + fs::read_symlink(path, error).string();
  if (fs::is_directory(path, error)) return "folder";
  return std::to_string(fs::file_size(path, error)) + " bytes #" +
         std::to_string(std::hash<std::string>{}(ReadFile(path)));
}

}  // namespace

VRChatTools::VRChatTools()
    : prefix_(root_ / "pfx"),
      tools_(prefix_ / "drive_c/users/steamuser/AppData/LocalLow/VRChat/VRChat/Tools") {
  fs::create_directories(tools_);
}

void VRChatTools::PutSparse(const fs::path& path, const std::string& head, std::uint64_t size) {
  WriteFile(path, head.substr(0, size));
  fs::resize_file(path, size);
}

std::string VRChatTools::PutResolver(const fs::path& path, std::uint64_t size) {
  PutSparse(path, "VRChat's resolver, copy " + std::to_string(++resolvers_made_) + "\n", size);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return ReadFile(path);
}

std::string VRChatTools::PutInstalledState() {
  PutSparse(Live(), "the stub\n", 200 * 1024);
  const std::string resolver = PutResolver(Preserved());
  WriteFile(Config(), "# Written by the lomund daemon. Removed when it shuts down.\r\noriginal=yt-dlp-lomund-orig.exe\r\nlog=1\r\n");
  WriteFile(State(), "lomund-stub-installed\r\n" + Preserved().string() + "\r\n");
  WriteFile(StubLog(), "12:00:00 invoked: yt-dlp.exe\r\n");
  return resolver;
}

std::map<std::string, std::string> VRChatTools::Listing() const {
  std::map<std::string, std::string> listing;
  for (const auto& entry : fs::directory_iterator(tools_)) {
    listing[entry.path().filename().string()] = Describe(entry.path());
  }
  return listing;
}

std::map<std::string, std::string> TreeListing(const fs::path& folder) {
  std::map<std::string, std::string> listing;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    listing[fs::relative(entry.path(), folder).string()] = Describe(entry.path());
  }
  return listing;
}

}  // namespace lomund::test
