#include "lomund/ui/main_window_text.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace lomund::ui {
namespace {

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
  const std::vector<std::pair<std::uint32_t, QString>> cases = {
      {0, "-"}, {1, "1 kbps"}, {999, "999 kbps"}, {1000, "1.0 Mbps"}, {2500, "2.5 Mbps"}, {12345, "12.3 Mbps"},
      {4294967295u, "4294967.3 Mbps"},
  };
  for (const auto& [kbps, text] : cases) EXPECT_EQ(FormatRate(kbps), text) << kbps;
}

TEST(MainWindowTextTest, PeerStateText) {
  const std::vector<std::pair<std::uint32_t, QString>> cases = {
      {0, "connecting"}, {1, "watching"}, {2, "failed"}, {3, "closed"}, {4, "unknown"}, {4294967295u, "unknown"}};
  for (const auto& [state, text] : cases) EXPECT_EQ(PeerStateText(state), text) << state;
}

}  // namespace
}  // namespace lomund::ui
