#pragma once
// What went wrong, in the program's own words: what the user sees and what to
// do about it. The technical lines stay in the log.

#include <QString>
#include <exception>
#include <filesystem>
#include <string>

namespace lomund::ui {

// The text of the "Lomund couldn't start" box for an exception from
// DaemonHost::Start.
QString StartFailureText(const std::exception& error);
// Why the resolve pipe `pipe_name` does not listen; `error` is the errno of
// the failure.
QString PipeProblemText(const std::string& pipe_name, int error);
// Why the stub is not installed when VRChat's Tools folder was not found:
// `prefix` is the Wine prefix Lomund looked in, empty when it found none.
QString MissingVRChatFolderText(const std::filesystem::path& prefix);

}  // namespace lomund::ui
