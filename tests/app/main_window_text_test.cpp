/*
 * Checks the text helpers the main window uses for durations, bitrates, peer states and
 * screen-cast labels against tables of inputs and expected strings. Each table row is run in a
 * loop with the input streamed on failure.
 */
#include "main_window_text.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace lomund::ui {
namespace {

// Under a minute shows seconds, under an hour minutes and seconds, from an hour on hours and
// two-digit minutes: 36540 is 10h 09m. A negative count stays in seconds.
TEST(MainWindowTextTest, FormatDuration) {
  const std::vector<std::pair<std::int64_t, QString>> cases = {
      {0, "0s"},          {59, "59s"},        {60, "1m 0s"},       {61, "1m 1s"},        {3599, "59m 59s"},
      {3600, "1h 00m"},   {3660, "1h 01m"},   {21600, "6h 00m"},   {36000 + 540, "10h 09m"}, {-5, "-5s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatDuration(seconds), text) << seconds;
}

TEST(MainWindowTextTest, FormatRateIgnoresTheLocale) {
  // A German default locale must still give "2.5 Mbps".
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // Rates are in kbps: 0 shows "-", below 1000 stays kbps, and from 1000 on it is Mbps with one
  // decimal, so 12345 becomes 12.3 Mbps and the largest 32-bit value still formats.
  const std::vector<std::pair<std::uint32_t, QString>> cases = {
      {0, "-"}, {1, "1 kbps"}, {999, "999 kbps"}, {1000, "1.0 Mbps"}, {2500, "2.5 Mbps"}, {12345, "12.3 Mbps"},
      {4294967295u, "4294967.3 Mbps"},
  };
  for (const auto& [kbps, text] : cases) EXPECT_EQ(FormatRate(kbps), text) << kbps;
}

TEST(MainWindowTextTest, PeerStateText) {
  // Only states 0 to 3 have names; every other value, up to the largest 32-bit one, is "unknown".
  const std::vector<std::pair<std::uint32_t, QString>> cases = {
      {0, "connecting"}, {1, "watching"}, {2, "failed"}, {3, "closed"}, {4, "unknown"}, {4294967295u, "unknown"}};
  for (const auto& [state, text] : cases) EXPECT_EQ(PeerStateText(state), text) << state;
}

TEST(MainWindowTextTest, ScreenCastLabelNamesWhatThePortalDescribes) {
  namespace portal = platform::portal;
  const auto sized = [](std::uint32_t type, std::uint32_t width, std::uint32_t height) {
    portal::SourceDescription source;
    source.source_type = type;
    source.has_size = true;
    source.width = width;
    source.height = height;
    return source;
  };
  // Asking for both kinds lets the portal's reported source type decide the label.
  const std::uint32_t both = portal::kMonitorSource | portal::kWindowSource;
  const struct {
    const char* name;
    portal::SourceDescription source;
    std::uint32_t asked;
    QString label;
  } rows[] = {
      {"nothing said", {}, portal::kMonitorSource, "your screen"},
      {"a monitor's size", sized(portal::kMonitorSource, 1280, 720), portal::kMonitorSource, "your screen (1280x720)"},
      {"a window, asked for alone", sized(0, 800, 600), portal::kWindowSource, "a window (800x600)"},
      {"asked for screens, told a window", sized(portal::kWindowSource, 1280, 720), portal::kMonitorSource,
       "your screen (1280x720)"},
      {"either asked for, a window chosen", sized(portal::kWindowSource, 640, 480), both, "a window (640x480)"},
      {"either asked for, kind not said", {}, both, "your screen"},
      {"a zero size", sized(portal::kMonitorSource, 0, 720), portal::kMonitorSource, "your screen"},
  };
  // The rows show that when only one kind was asked for, that kind wins over what the portal
  // reports; with both asked, a reported window gives "a window" and an unreported kind gives
  // "your screen"; the size is added only when both sides are nonzero.
  for (const auto& row : rows) EXPECT_EQ(ScreenCastLabel(row.source, row.asked), row.label) << row.name;
}

}  // namespace
}  // namespace lomund::ui
