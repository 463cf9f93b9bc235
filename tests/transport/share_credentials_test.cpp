#include <gtest/gtest.h>

#include <set>

#include "lomund/transport/share_credentials.h"
#include "lomund/transport/signal_client.h"

namespace lomund::transport {
namespace {

TEST(ShareCredentials, CrockfordAlphabetAndLengths) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<char> seen;
  for (int i = 0; i < 50; ++i) {
    for (const char c : RandomCrockford(64)) {
      EXPECT_NE(alphabet.find(c), std::string::npos) << c;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 32u);  // 3200 draws reach every character
  EXPECT_EQ(RandomCrockford(12).size(), 12u);
  EXPECT_EQ(RandomCrockford(0), "");

  const ShareCredentials first = NewShareCredentials();
  const ShareCredentials second = NewShareCredentials();
  EXPECT_EQ(first.token.size(), 12u);
  EXPECT_EQ(first.secret.size(), 32u);
  EXPECT_NE(first.secret, second.secret);
}

TEST(ShareCredentials, WhatCouldBeAShareCode) {
  const struct {
    const char* text;
    bool code;
  } rows[] = {
      {"ABCDEFGH2345", true},
      {"abcdefgh2345", true},     // typed in lower case
      {"CODE0000000I", true},     // I, L and O read as 1, 1 and 0
      {"ABCDEFGH234", false},     // too short
      {"ABCDEFGH23456", false},   // too long
      {"", false},
      {"ABCDEFGHU345", false},    // U is never part of one
      {"ABCDEFGH-345", false},
      {"ABCDEFGH 345", false},
      {"ABCDEFGH\xC3\x84" "45", false},
  };
  for (const auto& row : rows) EXPECT_EQ(LooksLikeShareCode(row.text), row.code) << row.text;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(LooksLikeShareCode(NewShareCredentials().token));
}

TEST(SignalClientBackoff, DelayRule) {
  std::vector<std::uint32_t> delays;
  std::uint32_t delay = 0;
  for (int failure = 0; failure < 22; ++failure) {
    delay = NextReconnectDelay(delay, false);
    delays.push_back(delay);
  }
  const std::vector<std::uint32_t> expected = {500,  1000, 1500, 2000, 2500, 3000,  3500,  4000,  4500,  5000,  5500,
                                               6000, 6500, 7000, 7500, 8000, 8500, 9000, 9500, 10000, 10000, 10000};
  EXPECT_EQ(delays, expected);
  EXPECT_EQ(NextReconnectDelay(10000, true), 0u);
  EXPECT_EQ(NextReconnectDelay(0, true), 0u);
}

TEST(SignalClientFactories, ChecksTokenAndSecret) {
  EXPECT_THROW(CreateHostSignalClient({"ws://127.0.0.1:1/signal", "", "s", "", "", {}}), std::exception);
  try {
    CreateHostSignalClient({"ws://127.0.0.1:1/signal", "T", "", "", "", {}});
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_TRUE(std::string(error.what()).ends_with("check failed: !config.secret.empty() - a host needs a secret"))
        << error.what();
  }
  try {
    CreateViewerSignalClient({"ws://127.0.0.1:1/signal", "", "", "", "", {}});
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_TRUE(std::string(error.what()).ends_with("check failed: !config.token.empty() - a viewer needs a token"))
        << error.what();
  }
  auto idle = CreateViewerSignalClient({"ws://127.0.0.1:1/signal", "T", "", "", "", {}});
  EXPECT_FALSE(idle->SendAnswer("v=0"));
  EXPECT_FALSE(idle->IsRegistered());
  idle->Stop();  // on a client never started: nothing
}

}  // namespace
}  // namespace lomund::transport
