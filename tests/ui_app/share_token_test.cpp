#include <gtest/gtest.h>

#include <string>

#include "lomund/ui/daemon_host_config.h"
#include "share_token.h"

namespace {

using lomund::ui::ExtractShareToken;

TEST(ShareTokenTest, Table) {
  const std::string prefix = lomund::ui::DaemonHostConfig{}.shareLinkPrefix;
  struct Case {
    std::string link;
    std::string code;
  };
  const Case cases[] = {
      {"https://" + prefix + "ABCDEFGH2345", "ABCDEFGH2345"},
      {"https://" + prefix + "ABC?x=1", "ABC"},
      {"https://" + prefix + "ABC/#/", "ABC"},
      {"https://" + prefix + "ABC&x=1", "ABC"},
      {"https://" + prefix + "ABC#frag", "ABC"},
      {"https://" + prefix, ""},
      {"https://" + prefix + "?x", ""},
      {"rtsp://" + prefix + "ABC", "ABC"},
      {"://" + prefix + "ABC", "ABC"},
      {"HTTPS://" + prefix + "ABC", "ABC"},
      {"https://LOMUND.APP/s/ABC", ""},
      {"https://" + prefix.substr(0, prefix.size() - 1), ""},
      {prefix + "ABC", ""},
      {"https://video.example/" + prefix + "ABC", ""},
      {"a:", ""},
      {"", ""},
  };
  EXPECT_EQ(prefix, "lomund.app/s/");
  for (const Case& c : cases) EXPECT_EQ(ExtractShareToken(c.link, prefix), c.code) << c.link;
  EXPECT_EQ(ExtractShareToken("x://ABC", ""), "ABC");
}

}  // namespace
