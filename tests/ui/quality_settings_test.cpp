// Quality settings: the rules that bring stored values back into range, and
// the store's keys read from and written to the INI file.

#include "lomund/ui/quality_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lomund/test/log_capture.h"
#include "settings_sandbox.h"

namespace lomund::ui {
namespace {

// 4294967295, the largest uint32_t, shows that the range checks hold at the top of the type.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Fields are given in the order width, height, fps, video, audio, mono; mono is off unless passed.
QualitySettings With(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t video,
                     std::uint32_t audio, bool mono = false) {
  return {width, height, fps, video, audio, mono};
}

// An out-of-range width, height, fps or video bitrate is replaced by 1280, 720, 30 or 6000, with a
// warning. An in-range size is rounded down, for example 1281 to 1280 and 721 to 720. In these
// rows audio snaps silently to the nearest of 96, 128, 160 and 192, and a tie such as 144 or 176
// goes to the lower value.
TEST(QualitySettings, SanitiseBringsEveryValueIntoRange) {
  const struct {
    const char* name;
    QualitySettings in;
    QualitySettings out;
    std::string line;  // the warning expected, empty for none
  } rows[] = {
      {"defaults", {}, {}, ""},
      {"width 1281 rounds down", With(1281, 720, 30, 6000, 128), With(1280, 720, 30, 6000, 128), ""},
      {"width 161 rounds down", With(161, 721, 30, 6000, 128), With(160, 720, 30, 6000, 128), ""},
      {"width 159", With(159, 720, 30, 6000, 128), With(1280, 720, 30, 6000, 128),
       "width of 159 is outside 160-3840, using 1280"},
      {"width 5000", With(5000, 720, 30, 6000, 128), With(1280, 720, 30, 6000, 128),
       "width of 5000 is outside 160-3840, using 1280"},
      {"width 0 (not a number)", With(0, 720, 30, 6000, 128), With(1280, 720, 30, 6000, 128),
       "width of 0 is outside 160-3840, using 1280"},
      {"height 2161", With(1280, 2161, 30, 6000, 128), With(1280, 720, 30, 6000, 128),
       "height of 2161 is outside 120-2160, using 720"},
      {"limits", With(3840, 2160, 60, 25000, 192), With(3840, 2160, 60, 25000, 192), ""},
      {"lower limits", With(160, 120, 10, 200, 96), With(160, 120, 10, 200, 96), ""},
      {"fps 0", With(1280, 720, 0, 6000, 128), With(1280, 720, 30, 6000, 128), "fps of 0 is outside 10-60, using 30"},
      {"fps 61", With(1280, 720, 61, 6000, 128), With(1280, 720, 30, 6000, 128),
       "fps of 61 is outside 10-60, using 30"},
      {"video 25001", With(1280, 720, 30, 25001, 128), With(1280, 720, 30, 6000, 128),
       "video bitrate of 25001 is outside 200-25000, using 6000"},
      {"video 199", With(1280, 720, 30, 199, 128), With(1280, 720, 30, 6000, 128),
       "video bitrate of 199 is outside 200-25000, using 6000"},
      {"audio 144 ties to the lower", With(1280, 720, 30, 6000, 144), With(1280, 720, 30, 6000, 128), ""},
      {"audio 0", With(1280, 720, 30, 6000, 0), With(1280, 720, 30, 6000, 96), ""},
      {"audio 500", With(1280, 720, 30, 6000, 500), With(1280, 720, 30, 6000, 192), ""},
      {"audio 176 ties to the lower", With(1280, 720, 30, 6000, 176), With(1280, 720, 30, 6000, 160), ""},
      {"audio 177", With(1280, 720, 30, 6000, 177), With(1280, 720, 30, 6000, 192), ""},
      {"mono kept", With(1280, 720, 30, 6000, 128, true), With(1280, 720, 30, 6000, 128, true), ""},
      {"u32 max width", With(kMax, 720, 30, 6000, 128), With(1280, 720, 30, 6000, 128),
       "width of 4294967295 is outside 160-3840, using 1280"},
      {"u32 max video", With(1280, 720, 30, kMax, 128), With(1280, 720, 30, 6000, 128),
       "video bitrate of 4294967295 is outside 200-25000, using 6000"},
      {"u32 max audio", With(1280, 720, 30, 6000, kMax), With(1280, 720, 30, 6000, 192), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log(LogLevel::Trace);
    EXPECT_EQ(SanitiseQuality(row.in), row.out);
    if (row.line.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      // Between them, one matching line, one newline in the whole output and the " warn " tag show
      // that exactly one warning was logged at warn level.
      EXPECT_EQ(log.Count(row.line), 1) << log.text();
      EXPECT_EQ(log.Count("\n"), 1) << log.text();
      EXPECT_NE(log.text().find(" warn "), std::string::npos) << log.text();
    }
  }
}

// With the threshold at Error the warning is filtered out, yet the width is still replaced.
TEST(QualitySettings, WarningsFollowTheThreshold) {
  test::LogCapture log(LogLevel::Error);
  EXPECT_EQ(SanitiseQuality(With(5000, 720, 30, 6000, 128)).width, 1280u);
  EXPECT_EQ(log.text(), "");
}

// No keys must give the defaults with no warnings, unlike "fps=abc", which reads as zero and
// warns.
TEST(QualitySettings, EmptyStoreGivesTheDefaultsSilently) {
  test::SettingsSandbox sandbox;
  test::LogCapture log(LogLevel::Trace);
  EXPECT_EQ(LoadQuality(), QualitySettings{});
  EXPECT_EQ(log.text(), "");
}

// Text that is no unsigned number reads as zero and then fails the range check: a word, a negative
// value, or a value past 32 bits. 4294967295 is read as itself and rejected by range, and audio's
// zero snaps to 96 without a warning.
TEST(QualitySettings, ReadsAHandWrittenFile) {
  const struct {
    const char* name;
    std::string file;
    QualitySettings loaded;
    std::vector<std::string> lines;  // the warnings expected
  } rows[] = {
      {"values to round, a word and a mono flag",
       "[quality]\n"
       "width=1921\n"
       "height=1080\n"
       "fps=abc\n"
       "videoKbps=25000\n"
       "audioKbps=144\n"
       "mono=true\n",
       With(1920, 1080, 30, 25000, 128, true),
       {"fps of 0 is outside 10-60, using 30"}},
      {"values that are no unsigned number read as zero",
       "[quality]\n"
       "width=4294967295\n"
       "height=-5\n"
       "videoKbps=4294967296\n"
       "audioKbps=x\n",
       With(1280, 720, 30, 6000, 96),
       {"width of 4294967295 is outside 160-3840, using 1280", "height of 0 is outside 120-2160, using 720",
        "video bitrate of 0 is outside 200-25000, using 6000"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::SettingsSandbox sandbox;
    sandbox.Write(row.file);
    test::LogCapture log(LogLevel::Trace);
    EXPECT_EQ(LoadQuality(), row.loaded);
    for (const std::string& line : row.lines) EXPECT_EQ(log.Count(line), 1) << log.text();
    // Counting newlines ties the output to exactly the listed warnings and no others.
    EXPECT_EQ(log.Count("\n"), static_cast<int>(row.lines.size())) << log.text();
  }
}

TEST(QualitySettings, SavedValuesLoadBackAndLandInTheFile) {
  test::SettingsSandbox sandbox;
  const QualitySettings saved = With(2560, 1440, 60, 16000, 192, true);
  // The values go to the file as plain key=value lines under [quality], with mono written as true.
  SaveQuality(saved);
  EXPECT_EQ(LoadQuality(), saved);
  const std::string file = sandbox.Read();
  for (const char* line : {"[quality]", "width=2560", "height=1440", "fps=60", "videoKbps=16000", "audioKbps=192",
                           "mono=true"}) {
    EXPECT_NE(file.find(line), std::string::npos) << line << " in\n" << file;
  }
}

// SaveQuality writes values unchanged and only loading sanitises them. Here 5000 becomes 1280 with
// a warning, and 721 becomes 720 and an audio rate of 100 becomes 96, both silently.
TEST(QualitySettings, ValuesOutOfRangeAreWrittenAsGiven) {
  test::SettingsSandbox sandbox;
  SaveQuality(With(5000, 721, 30, 6000, 100));
  EXPECT_NE(sandbox.Read().find("width=5000"), std::string::npos);
  test::LogCapture log(LogLevel::Warn);
  EXPECT_EQ(LoadQuality(), With(1280, 720, 30, 6000, 96));
  EXPECT_EQ(log.Count("width of 5000"), 1);
}

}  // namespace
}  // namespace lomund::ui
