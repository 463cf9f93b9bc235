/*
 * Builds a Wine prefix whose VRChat Tools folder tests can fill and inspect. VRChatTools creates
 * that folder and writes files of a set size with short, distinct heads, or a whole installed
 * layout. Listing and TreeListing turn a folder into name-to-description maps that compare equal
 * only when the entries match. StubTools copies a stub in, writes its config and reads back its
 * log.
 */
#include "lomund/test/vrchat_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace lomund::test {
namespace {

namespace fs = std::filesystem;

std::string Describe(const fs::path& path) {
  std::error_code error;
  // The error_code overloads keep missing entries from throwing. is_symlink does not follow the
  // link, so a link is described by its target path.
  if (fs::is_symlink(path, error)) return "symlink to " + fs::read_symlink(path, error).string();
  if (fs::is_directory(path, error)) return "folder";
  // The size plus a hash of the content tells copies apart, and the hashes are compared only
  // within one run.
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
  // Extends the file with zero bytes to exactly size and cuts a longer head: the 200 KiB stub is 9
  // written bytes followed by zeros.
  fs::resize_file(path, size);
}

std::string VRChatTools::PutResolver(const fs::path& path, std::uint64_t size) {
  // The running count makes every copy's head, and so its hash, different.
  PutSparse(path, "VRChat's resolver, copy " + std::to_string(++resolvers_made_) + "\n", size);
  // Mode 0744.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return ReadFile(path);
}

std::string VRChatTools::PutInstalledState() {
  PutSparse(Live(), "the stub\n", 200 * 1024);
  const std::string resolver = PutResolver(Preserved());
  WriteFile(Config(), "# Written by the lomund daemon. Removed when it shuts down.\r\noriginal=yt-dlp-lomund-orig.exe\r\nlog=1\r\n");
  // The state file names the preserved resolver's path on its second line, and every line ends
  // with CRLF.
  WriteFile(State(), "lomund-stub-installed\r\n" + Preserved().string() + "\r\n");
  WriteFile(StubLog(), "12:00:00 invoked: yt-dlp.exe\r\n");
  return resolver;
}

std::map<std::string, std::string> VRChatTools::Listing() const {
  std::map<std::string, std::string> listing;
  // Covers only the top level, keyed by file name.
  for (const auto& entry : fs::directory_iterator(tools_)) {
    listing[entry.path().filename().string()] = Describe(entry.path());
  }
  return listing;
}

// copy_file with default options throws if Live() already exists.
StubTools::StubTools(const fs::path& stub) { fs::copy_file(stub, Live()); }

void StubTools::WriteConfig(const std::vector<std::string>& lines) const {
  std::string text = "# written by the test\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  // Made anew with its mode from the start; no umask change, which would
  // reach the other threads of the test as well.
  const fs::path path = dir_ / "lomund-stub.cfg";
  // Removing the file first lets O_EXCL succeed, so the file is never reopened with an older,
  // wider mode.
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  if (!written) throw std::runtime_error("could not write " + path.string());
}

std::string StubTools::LogText() const { return fs::exists(StubLog()) ? ReadFile(StubLog()) : ""; }

std::vector<std::string> StubTools::LogLines() const {
  std::vector<std::string> lines;
  const std::string text = LogText();
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end - start);
    // Lines longer than 14 characters lose their first 14, and shorter ones stay whole. A trailing
    // CRLF adds no empty line: "a\r\nb\r\n" gives "a" and "b".
    lines.push_back(line.size() > 14 ? line.substr(14) : line);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

std::map<std::string, std::string> TreeListing(const fs::path& folder) {
  std::map<std::string, std::string> listing;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Keys are paths relative to folder, and links to directories are not followed.
    listing[fs::relative(entry.path(), folder).string()] = Describe(entry.path());
  }
  return listing;
}

}  // namespace lomund::test
