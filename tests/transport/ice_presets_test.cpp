/*
 * Table tests for the ICE preset helpers: the fixed STUN preset list and its order, lookup by id,
 * the server list each id yields, how a server entry is described as text, and how TURN URLs are
 * recognised. Each table test runs its rows under SCOPED_TRACE, so a failure names the row it came
 * from.
 */
#include <gtest/gtest.h>

#include "lomund/transport/ice_presets.h"

namespace lomund::transport {
namespace {

TEST(IcePresets, TableInOrder) {
  const auto presets = StunPresets();
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0].id, "cloudflare");
  EXPECT_EQ(presets[0].label, "Cloudflare");
  EXPECT_EQ(presets[0].url, "stun:stun.cloudflare.com:3478");
  EXPECT_EQ(presets[1].id, "google");
  EXPECT_EQ(presets[1].url, "stun:stun.l.google.com:19302");
  EXPECT_EQ(presets[2].id, "none");
  EXPECT_EQ(presets[2].url, "");
  EXPECT_EQ(presets[2].description, "Contacts nothing. Works on a LAN, won't connect between two homes.");
}

TEST(IcePresets, FindAndServersTable) {
  struct Case {
    const char* id;
    const char* found;  // id of the row found, or null
    std::size_t servers;
  };
  // Lookup is by exact, case-sensitive id, so "Cloudflare" finds nothing. Unknown or empty ids
  // yield no row and no servers. "none" is a real row that yields zero servers.
  const Case cases[] = {{"cloudflare", "cloudflare", 1}, {"Cloudflare", nullptr, 0}, {"google", "google", 1},
                        {"none", "none", 0},             {"custom", nullptr, 0},     {"", nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const StunPreset* row = FindStunPreset(c.id);
    EXPECT_EQ(row ? std::string(row->id) : std::string("-"), c.found ? c.found : "-");
    const auto servers = StunServersFor(c.id);
    ASSERT_EQ(servers.size(), c.servers);
    if (!servers.empty()) {
      // row is dereferenced only when servers exist, which in this table happens only for ids that
      // were found.
      EXPECT_EQ(servers[0].url, row->url);
      EXPECT_TRUE(servers[0].username.empty());
      EXPECT_TRUE(servers[0].password.empty());
    }
  }
}

TEST(IcePresets, DescribeIceServerTable) {
  struct Case {
    IceServerEntry entry;
    const char* described;
  };
  // Userinfo embedded in the URL is dropped and the entry's username is appended as "(as name)".
  // The last row shows the entry's username shown instead of the one in the URL.
  const Case cases[] = {
      {{"stun:stun.example.net:3478", "", ""}, "stun:stun.example.net:3478"},
      {{"turn:turn.example.net:3478", "u", "hunter2"}, "turn:turn.example.net:3478 (as u)"},
      {{"turn:alice:hunter2@turn.example.net:3478?transport=tcp", "", ""}, "turn:turn.example.net:3478?transport=tcp"},
      {{"turns:bob:pw@[::1]:5349", "carol", "pw2"}, "turns:[::1]:5349 (as carol)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described);
    const std::string described = DescribeIceServer(c.entry);
    EXPECT_EQ(described, c.described);
    // Empty passwords are skipped, since finding an empty string always matches at position 0.
    if (!c.entry.password.empty()) {
      EXPECT_EQ(described.find(c.entry.password), std::string::npos);
    }
  }
}

TEST(IcePresets, TurnUrlAndPrefixTable) {
  struct Case {
    const char* url;
    bool turn;
  };
  // The prefix check ignores case and requires the colon, but nothing after it. A leading space is
  // not trimmed, so " turn:host" is not a TURN URL.
  const Case cases[] = {{"turn:host", true},  {"TURNS:host", true}, {"Turn:host", true}, {"turns:", true},
                        {"stun:host", false}, {"turn", false},      {"", false},         {" turn:host", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsTurnUrl(c.url), c.turn);
  }
  EXPECT_TRUE(StartsWithNoCase("Hello", "hE"));
  EXPECT_TRUE(StartsWithNoCase("abc", ""));
  // A prefix longer than the string never matches, while an empty prefix always does.
  EXPECT_FALSE(StartsWithNoCase("ab", "abc"));
}

}  // namespace
}  // namespace lomund::transport
