#pragma once
// Runs a media player (ffmpeg, ffprobe, gst-launch) from a test whose own
// threads are busy serving it. posix_spawn starts the child without running
// code of this process after the fork, so a lock another thread held at that
// moment cannot hang the child.

#include <chrono>
#include <string>
#include <vector>

#include "lomund/test/process.h"

namespace lomund::test {

// Runs `argv` (the program is looked up in PATH); a child still running after
// `timeout` is killed. Standard input is empty.
ProcessResult RunPlayer(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace lomund::test
