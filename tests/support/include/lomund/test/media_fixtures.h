#pragma once
// Real H.264 and AAC bitstreams made by ffmpeg, generated once per build
// folder and shared by the tests that need them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lomund::test {

using Bytes = std::vector<std::uint8_t>;

// 2 s of a noisy 1280x720 test pattern at 30 frames/s from libx264 at about
// 6 Mbit/s: baseline profile, four slices per picture, a keyframe every 30
// frames with SPS and PPS before it.
std::filesystem::path H264Fixture();
inline constexpr int kH264FixtureFrames = 60;

// 2 s of a 440 Hz sine at 48000 Hz stereo, AAC-LC in ADTS.
std::filesystem::path AacFixture();

// Runs ffmpeg with `ffmpeg_args` and the output path appended, once per build
// folder, and returns the path of the file `name` in the fixture folder.
// Parallel test processes each write a file of their own and rename it into place.
std::filesystem::path MakeFixtureOnce(const std::string& name, std::vector<std::string> ffmpeg_args);

// The access units of an Annex B stream (a new one starts at an access unit
// delimiter, SEI, SPS or PPS after a slice, or at a slice whose first
// macroblock is 0).
std::vector<Bytes> SplitH264AccessUnits(const Bytes& stream);

// The raw access units of an ADTS stream, headers removed.
std::vector<Bytes> SplitAdtsFrames(const Bytes& stream);

Bytes ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::vector<Bytes>& pieces);

}  // namespace lomund::test
