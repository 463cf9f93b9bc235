#pragma once
// One lomund-ui per instance key and user: a second start with the same RTSP
// port and pipe asks the running one to show its window, then exits. The lock
// is a flock on a file in the per-user runtime folder; the request travels
// over a local socket beside it.

#include <cstdint>
#include <filesystem>
#include <string>

class QWidget;

namespace lomund::ui {

// Eight lower-case hex digits of FNV-1a over "<port>|<pipe>".
std::string MakeInstanceKey(std::uint16_t rtsp_port, const std::string& pipe_name);

// True when this process is the instance for `key` (also when no lock can be
// made at all: the program then runs unprotected). False when another process
// holds it; that one has been asked to show its window.
bool AcquireSingleInstance(const std::string& key);

// The socket on which the instance for the key given to
// AcquireSingleInstance listens for show requests; empty without a runtime
// folder.
std::filesystem::path ShowExistingWindowMessage();

// Starts listening for show requests and answers each with showNormal, raise
// and activateWindow on `window`. Later calls do nothing.
void InstallShowRequestFilter(QWidget* window);

}  // namespace lomund::ui
