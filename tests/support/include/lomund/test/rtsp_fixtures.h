#pragma once
// The media RTSP tests serve, made by ffmpeg on first use and kept in the
// build folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "lomund/encode/encoded_media.h"

namespace lomund::test {

// 20 s of 640x360 test picture at 30 fps, H.264 Annex B with an access unit
// delimiter before each picture, a keyframe every 2 s, no B-frames, several
// slices per picture.
std::filesystem::path RtspVideoFixture();
// 20 s of a 440 Hz tone, 48 kHz stereo AAC-LC at 128 kbit/s in ADTS.
std::filesystem::path RtspAudioFixture();
// 6 s of 1280x720 noise at about 24 Mbit/s, otherwise like the video fixture.
std::filesystem::path RtspNoiseFixture();

struct VideoClip {
  std::vector<std::shared_ptr<const encode::EncodedFrame>> frames;  // pts and duration unset
  std::vector<std::uint8_t> parameter_sets;  // the first keyframe's SPS and PPS, Annex B
};

// The access units of an Annex B file; keyframes are those with an IDR slice.
VideoClip ReadVideoClip(const std::filesystem::path& path);

}  // namespace lomund::test
