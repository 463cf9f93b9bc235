/*
 * Produces cached H.264 and AAC test streams through MakeFixtureOnce and turns an H.264 file into
 * a VideoClip of encoded frames plus the stream's parameter sets. X264Arguments holds the encoder
 * settings that both video fixtures share.
 */
#include "lomund/test/rtsp_fixtures.h"

#include <stdexcept>

#include "lomund/media/annex_b.h"
#include "lomund/test/media_fixtures.h"

namespace lomund::test {
namespace {

// Builds arguments in ffmpeg's option syntax: a lavfi source, libx264 tuned for low latency, a
// keyframe every 60 frames, no B-frames, access unit delimiters on, and raw Annex B H.264 output.
// The rate list adds preset and bitrate options.
std::vector<std::string> X264Arguments(const std::string& source, const std::string& seconds,
                                       const std::vector<std::string>& rate) {
  std::vector<std::string> arguments = {"-f", "lavfi", "-i", source, "-t", seconds, "-c:v", "libx264",
                                        "-tune", "zerolatency", "-g", "60", "-bf", "0", "-x264-params", "aud=1"};
  arguments.insert(arguments.end(), rate.begin(), rate.end());
  arguments.insert(arguments.end(), {"-f", "h264"});
  return arguments;
}

}  // namespace

// 640x360 at 30 fps for 20 seconds gives 600 frames, so there is a keyframe every 2 seconds, 10 in
// all.
std::filesystem::path RtspVideoFixture() {
  return MakeFixtureOnce("rtsp-640x360-g60.h264",
                         X264Arguments("testsrc2=size=640x360:rate=30", "20", {"-preset", "veryfast"}));
}

// Random luma per pixel is close to incompressible, so the 25 Mbit/s cap yields large frames for 6
// seconds.
std::filesystem::path RtspNoiseFixture() {
  return MakeFixtureOnce("rtsp-noise-1280x720-25M.h264",
                         X264Arguments("nullsrc=s=1280x720:r=30,geq=lum='random(1)*255':cb=128:cr=128", "6",
                                       {"-preset", "ultrafast", "-b:v", "25M", "-maxrate", "25M", "-bufsize", "2M"}));
}

// A 440 Hz sine at 48 kHz stereo for 20 seconds, encoded as AAC at 128 kbit/s in ADTS framing.
std::filesystem::path RtspAudioFixture() {
  return MakeFixtureOnce("rtsp-tone-48k-stereo.aac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                                      "-ac", "2", "-t", "20", "-c:a", "aac", "-b:a", "128k", "-f",
                                                      "adts"});
}

VideoClip ReadVideoClip(const std::filesystem::path& path) {
  VideoClip clip;
  for (auto& unit : SplitH264AccessUnits(ReadBytes(path))) {
    const bool keyframe = media::ContainsIdr(unit);
    // SPS and PPS are taken only from the first keyframe; later ones are not collected.
    if (keyframe && clip.parameter_sets.empty()) {
      for (const auto nal : media::SplitAnnexB(unit)) {
        const auto type = media::NalType(nal[0]);
        if (type == media::kNalTypeSps || type == media::kNalTypePps) {
          media::AppendAnnexBNal(clip.parameter_sets, nal);
        }
      }
    }
    // The unit is moved only after ContainsIdr and the parameter-set scan have read it. pts and
    // duration are left at zero.
    clip.frames.push_back(std::make_shared<const encode::EncodedFrame>(
        encode::EncodedFrame{.data = std::move(unit), .pts = 0, .duration = 0, .keyframe = keyframe, .rtp = {}}));
  }
  // Both an empty file and a stream with no SPS or PPS in its first keyframe throw.
  if (clip.frames.empty() || clip.parameter_sets.empty()) {
    throw std::runtime_error("no H.264 access units in " + path.string());
  }
  return clip;
}

}  // namespace lomund::test
