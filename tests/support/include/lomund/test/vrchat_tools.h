#pragma once
// A VRChat prefix as Proton lays it out, with its Tools folder, for the tests
// of what lomund-ui does there. Files are made sparse, so a 6 MiB resolver
// takes no disk space; each fake resolver starts with its own text so that a
// byte-for-byte comparison tells two apart. Also a bare Tools folder for the
// tests that run the stub itself, natively or under Wine.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lomund/test/temp_dir.h"

namespace lomund::test {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

class VRChatTools {
 public:
  // Makes <prefix>/drive_c/users/steamuser/AppData/LocalLow/VRChat/VRChat/Tools.
  VRChatTools();

  const std::filesystem::path& prefix() const { return prefix_; }
  const std::filesystem::path& tools() const { return tools_; }
  std::filesystem::path Live() const { return tools_ / "yt-dlp.exe"; }
  std::filesystem::path Preserved() const { return tools_ / "yt-dlp-lomund-orig.exe"; }
  std::filesystem::path Config() const { return tools_ / "lomund-stub.cfg"; }
  std::filesystem::path State() const { return tools_ / "lomund-stub.state"; }
  std::filesystem::path StubLog() const { return tools_ / "lomund-stub.log"; }

  // A file of `size` bytes that begins with `head` and is sparse after it.
  static void PutSparse(const std::filesystem::path& path, const std::string& head, std::uint64_t size);
  // A fake resolver of `size` bytes at `path`; returns its whole content.
  std::string PutResolver(const std::filesystem::path& path, std::uint64_t size = 6 * kMiB);
  // What the installer leaves: the stub as yt-dlp.exe, the preserved resolver
  // (returned), the configuration, the marker and the stub's log.
  std::string PutInstalledState();

  // Each file name of the Tools folder with its size and a digest of its bytes.
  std::map<std::string, std::string> Listing() const;

 private:
  TempDir root_;
  std::filesystem::path prefix_;
  std::filesystem::path tools_;
  int resolvers_made_ = 0;
};

// A bare Tools folder for running the stub itself: a built stub copied in as
// yt-dlp.exe; the owner puts a stand-in for VRChat's resolver at Preserved().
class StubTools {
 public:
  explicit StubTools(const std::filesystem::path& stub);

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path Live() const { return dir_ / "yt-dlp.exe"; }
  std::filesystem::path Preserved() const { return dir_ / "yt-dlp-lomund-orig.exe"; }
  std::filesystem::path StubLog() const { return dir_ / "lomund-stub.log"; }

  // Writes lomund-stub.cfg: a comment, then `lines`, each ending in CRLF;
  // mode 0600, as it can carry the pipe's token.
  void WriteConfig(const std::vector<std::string>& lines) const;
  // The stub's log: whole text ("" when there is none), and lines without
  // their time stamps.
  std::string LogText() const;
  std::vector<std::string> LogLines() const;

 private:
  TempDir dir_;
};

// Every file below `folder` (recursively) with its size and a digest.
std::map<std::string, std::string> TreeListing(const std::filesystem::path& folder);

}  // namespace lomund::test
