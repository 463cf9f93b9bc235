/*
 * Makes media fixtures with ffmpeg once per build directory, and splits raw H.264 and ADTS streams
 * into access units and AAC frames. A fixture is cached under its name in
 * LOMUND_TEST_BINARY_DIR/fixtures and reused whenever that file exists.
 */
#include "lomund/test/media_fixtures.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "lomund/media/annex_b.h"
#include "lomund/test/ffmpeg.h"

namespace lomund::test {
std::filesystem::path MakeFixtureOnce(const std::string& name, std::vector<std::string> ffmpeg_args) {
  const std::filesystem::path folder = std::filesystem::path(LOMUND_TEST_BINARY_DIR) / "fixtures";
  const std::filesystem::path path = folder / name;
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(folder);
  // ffmpeg writes to a name carrying this process id, and the rename happens only on success. A
  // failed or concurrent run therefore never leaves a half-written file under the final name.
  const std::filesystem::path partial = folder / (name + ".part" + std::to_string(::getpid()));
  // The output path goes last, after all other arguments, where ffmpeg expects an output.
  ffmpeg_args.push_back(partial.string());
  const ProcessResult result = RunFfmpeg(ffmpeg_args, std::chrono::minutes(3));
  if (result.exit_code != 0) throw std::runtime_error("ffmpeg could not make " + name + ": " + result.err);
  std::filesystem::rename(partial, path);
  return path;
}

// Two seconds at 30 fps with -g 30 gives 60 pictures and at least two keyframes. repeat-headers
// puts SPS and PPS before each keyframe, and each picture has four slices.
std::filesystem::path H264Fixture() {
  // Noise keeps the pictures large: keyframes of 50-200 kB at about 6 Mbit/s.
  return MakeFixtureOnce("testsrc2-noise-720p-6M-4slices.h264",
                         {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:d=2,noise=alls=8:allf=t", "-pix_fmt",
                          "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "baseline", "-g", "30",
                          "-b:v", "6M", "-maxrate", "6M", "-bufsize", "12M", "-x264-params",
                          "repeat-headers=1:slices=4", "-f", "h264"});
}

std::filesystem::path AacFixture() {
  return MakeFixtureOnce("sine-48k-stereo.aac",
                         {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=2", "-ac", "2", "-c:a", "aac", "-f", "adts"});
}

std::vector<Bytes> SplitH264AccessUnits(const Bytes& stream) {
  std::vector<Bytes> units;
  bool unit_has_slice = false;
  for (const media::ByteSpan nal : media::SplitAnnexB(stream)) {
    const std::uint8_t type = media::NalType(nal[0]);
    const bool slice = type == 1 || type == 5;
    // first_mb_in_slice is the first Exp-Golomb code after the header: 0 is the single bit 1.
    const bool first_slice = slice && nal.size() > 1 && (nal[1] & 0x80) != 0;
    // Types 6 to 9 are SEI, SPS, PPS and access unit delimiter. They start a new unit only once
    // the current unit has a slice, so SPS, PPS and a keyframe's first slice stay together. Slices
    // 1 to 3 of a picture have a nonzero first_mb_in_slice and join the same unit.
    const bool leads_unit = (type >= 6 && type <= 9) || first_slice;
    if (units.empty() || (leads_unit && unit_has_slice)) {
      units.emplace_back();
      unit_has_slice = false;
    }
    media::AppendAnnexBNal(units.back(), nal);
    unit_has_slice = unit_has_slice || slice;
  }
  return units;
}

std::vector<Bytes> SplitAdtsFrames(const Bytes& stream) {
  std::vector<Bytes> frames;
  for (std::size_t at = 0; at + 7 <= stream.size();) {
    if (stream[at] != 0xFF || (stream[at + 1] & 0xF0) != 0xF0) throw std::runtime_error("ADTS sync lost");
    const std::size_t header = (stream[at + 1] & 0x01) ? 7 : 9;  // protection absent, or a CRC follows
    // frame_length is 13 bits spread over bytes 3 to 5 and includes the header. Low bits 0 in byte
    // 3, 0x2E in byte 4 and 101 at the top of byte 5 give 0x2E * 8 + 5 = 373.
    const std::size_t length = (stream[at + 3] & 0x03u) << 11 | stream[at + 4] << 3 | stream[at + 5] >> 5;
    if (length < header || at + length > stream.size()) throw std::runtime_error("ADTS frame cut short");
    // Only the raw AAC payload is kept, and fewer than seven trailing bytes are ignored.
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + header),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return frames;
}

Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::filesystem::path& path, const std::vector<Bytes>& pieces) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const Bytes& piece : pieces) out.write(reinterpret_cast<const char*>(piece.data()), piece.size());
  // The stream's failure state is sticky, so this one check after all writes catches a failed open
  // or any failed piece.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace lomund::test
