#pragma once
// Runs the system's ffmpeg and ffprobe for tests.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "lomund/test/process.h"

namespace lomund::test {

// ffmpeg with the given arguments after "-hide_banner -nostdin -loglevel error".
// Killed when it runs past `timeout`.
ProcessResult RunFfmpeg(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The same, on a thread of its own, for a receiver that must run while the
// test sends to it.
std::future<ProcessResult> StartFfmpeg(const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

ProcessResult RunFfprobe(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The checksum column of each frame line of ffmpeg's framemd5 output, so that
// decodes with different time bases compare equal.
std::vector<std::string> FrameChecksums(const std::string& framemd5);

// Decodes the video of `input` and returns its frame checksums.
std::vector<std::string> DecodeFrameChecksums(const std::filesystem::path& input);

}  // namespace lomund::test
