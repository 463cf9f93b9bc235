// The WebRTC layer's own messages in the program's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include "lomund/log.h"
#include "lomund/test/temp_dir.h"
#include "lomund/transport/peer_link.h"
#include "lomund/utf.h"

namespace lomund::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(TransportLogging, LibraryWarningsReachTheLogAtWarn) {
  test::TempDir folder;
  SetLogLevel(LogLevel::Info);
  ASSERT_TRUE(OpenLogFile(Utf8ToWide((folder / "rtc.log").string())));
  InitialiseTransportLogging();
  g_log("libnice", G_LOG_LEVEL_WARNING, "%s", "agent warning one");
  g_log("libnice", G_LOG_LEVEL_CRITICAL, "%s", "agent critical two");
  g_log("libnice", G_LOG_LEVEL_DEBUG, "%s", "agent chatter");
  const std::string log = test::ReadFile(folder / "rtc.log");
  EXPECT_THAT(log, HasSubstr("warn  "));
  EXPECT_THAT(log, HasSubstr("rtc: agent warning one\n"));
  EXPECT_THAT(log, HasSubstr("rtc: agent critical two\n"));
  EXPECT_THAT(log, Not(HasSubstr("agent chatter"))) << "below the layer's threshold";
  for (const char* text : {"agent warning one", "agent critical two"}) {
    const auto at = log.find(text);
    ASSERT_NE(at, std::string::npos);
    const auto line_start = log.rfind('\n', at) + 1;
    EXPECT_EQ(log.substr(line_start + 13, 5), "warn ") << log.substr(line_start, at - line_start);
  }
}

}  // namespace
}  // namespace lomund::transport
