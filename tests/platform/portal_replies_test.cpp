// The ScreenCast portal's words: object paths, the options sent, and the
// replies read, without a desktop.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "replies.h"

namespace lomund::platform::portal {
namespace {

// Owns a variant, sinking a floating one.
struct Owned {
  GVariant* value;
  // g_variant_ref_sink takes over a floating reference, and the destructor drops the reference
  // once. Copying is deleted so that drop cannot happen twice.
  explicit Owned(GVariant* v) : value(g_variant_ref_sink(v)) {}
  ~Owned() { g_variant_unref(value); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// Reads GVariant text format and reports GLib's error message through the expectation. It returns
// null when parsing fails.
GVariant* Parse(const char* text) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
  EXPECT_NE(value, nullptr) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  return value;
}

TEST(PortalReplies, ObjectPathsFollowTheSendersUniqueName) {
  // The sender ":1.42" loses its leading colon and its dots become underscores, giving "1_42";
  // ":1.3.9" becomes "1_3_9".
  EXPECT_EQ(PortalObjectPath("request", ":1.42", "lomund7_1"), "/org/freedesktop/portal/desktop/request/1_42/lomund7_1");
  EXPECT_EQ(PortalObjectPath("session", ":1.3.9", "s"), "/org/freedesktop/portal/desktop/session/1_3_9/s");
}

// Only 0 starts and only 1 cancels; every other code, 77 included, is a failure.
TEST(PortalReplies, ResponseCodesGiveThreeOutcomes) {
  EXPECT_EQ(OutcomeOf(0), StartOutcome::Started);
  EXPECT_EQ(OutcomeOf(1), StartOutcome::Cancelled);
  EXPECT_EQ(OutcomeOf(2), StartOutcome::Failed);
  EXPECT_EQ(OutcomeOf(77), StartOutcome::Failed);
}

TEST(PortalReplies, SelectSourcesAsksWhatTheVersionAndModesAllow) {
  struct Case {
    const char* properties;
    const char* restore_token;
    const char* expected;  // the options, printed by GLib
  };
  // The cursor mode is asked for only when the offered modes include the value 2. Masks 7 and 2
  // do, and 5 (that is, 1 | 4) does not. The handle token is the "h" passed to
  // SelectSourcesOptions.
  const Case cases[] = {
      // Version 5 with every cursor mode: the cursor drawn in, persisted, the token passed on.
      {"{'version': <uint32 5>, 'AvailableSourceTypes': <uint32 3>, 'AvailableCursorModes': <uint32 7>}", "tok",
       "{'handle_token': <'h'>, 'types': <uint32 1>, 'multiple': <false>, 'cursor_mode': <uint32 2>, "
       "'persist_mode': <uint32 2>, 'restore_token': <'tok'>}"},
      // No embedded cursor on offer: no cursor mode asked for; no token: none sent.
      {"{'version': <uint32 4>, 'AvailableSourceTypes': <uint32 1>, 'AvailableCursorModes': <uint32 5>}", "",
       "{'handle_token': <'h'>, 'types': <uint32 1>, 'multiple': <false>, 'persist_mode': <uint32 2>}"},
      // Before version 4 there is no persistence; before 2 no cursor modes.
      {"{'version': <uint32 3>, 'AvailableSourceTypes': <uint32 1>, 'AvailableCursorModes': <uint32 2>}", "tok",
       "{'handle_token': <'h'>, 'types': <uint32 1>, 'multiple': <false>, 'cursor_mode': <uint32 2>}"},
      {"{'version': <uint32 1>, 'AvailableSourceTypes': <uint32 1>, 'AvailableCursorModes': <uint32 2>}", "tok",
       "{'handle_token': <'h'>, 'types': <uint32 1>, 'multiple': <false>}"},
  };
  for (const Case& c : cases) {
    Owned properties(Parse(c.properties));
    StartOptions options;
    options.types = kMonitorSource;
    options.restore_token = c.restore_token;
    // Capabilities are parsed from the portal properties first. The options are then built from
    // those and the caller's wishes, so the same StartOptions can yield different dictionaries.
    Owned sent(SelectSourcesOptions(ParseCapabilities(properties.value), options, "h"));
    gchar* printed = g_variant_print(sent.value, FALSE);
    // GLib's printed form keeps the dictionary in insertion order, so the expected text also fixes
    // the order of the keys.
    EXPECT_EQ(std::string(printed), c.expected) << c.properties;
    g_free(printed);
  }
}

TEST(PortalReplies, AsksOnlyForOfferedSourceKinds) {
  Owned properties(Parse("{'version': <uint32 5>, 'AvailableSourceTypes': <uint32 1>}"));
  StartOptions options;
  options.types = kMonitorSource | kWindowSource;
  // The wish for monitor and window sources is cut down to what AvailableSourceTypes 1 offers,
  // leaving only the monitor kind.
  Owned sent(SelectSourcesOptions(ParseCapabilities(properties.value), options, "h"));
  std::uint32_t types = 0;
  // Reads `types` back as a uint32; a missing key or a different type fails the assertion.
  ASSERT_TRUE(g_variant_lookup(sent.value, "types", "u", &types));
  EXPECT_EQ(types, kMonitorSource);
}

TEST(PortalReplies, StartResultsDescribeTheFirstStream) {
  Owned results(Parse(
      "{'streams': <[(uint32 44, {'position': <(1920, 0)>, 'size': <(1280, 720)>, 'source_type': <uint32 1>,"
      " 'id': <'HEADLESS-1'>}), (uint32 45, @a{sv} {})]>, 'restore_token': <'abc-123'>}"));
  // Only the first stream (node 44) fills `source`; the empty second stream (node 45) does not
  // affect the reply.
  const StartReply reply = ParseStartResults(results.value);
  ASSERT_TRUE(reply.source.has_value());
  EXPECT_EQ(reply.source->node_id, 44u);
  EXPECT_TRUE(reply.source->has_position);
  EXPECT_EQ(reply.source->x, 1920);
  EXPECT_TRUE(reply.source->has_size);
  EXPECT_EQ(reply.source->width, 1280u);
  EXPECT_EQ(reply.source->height, 720u);
  EXPECT_EQ(reply.source->source_type, kMonitorSource);
  EXPECT_EQ(reply.source->id, "HEADLESS-1");
  EXPECT_EQ(reply.restore_token, "abc-123");
}

TEST(PortalReplies, OddStartResultsLeaveFactsUnset) {
  struct Case {
    const char* results;
    bool has_source;
    bool has_size;
  };
  // An empty dictionary, an empty list and a string in place of the list give no source. Size
  // values of the wrong type, or a width of 0 or -5, keep the source but leave `has_size` false.
  const Case cases[] = {
      {"@a{sv} {}", false, false},
      {"{'streams': <@a(ua{sv}) []>}", false, false},
      {"{'streams': <'not a list'>}", false, false},
      {"{'streams': <[(uint32 1, {'size': <(uint32 5, uint32 5)>})]>}", true, false},  // wrong types
      {"{'streams': <[(uint32 1, {'size': <(0, 720)>})]>}", true, false},
      {"{'streams': <[(uint32 1, {'size': <(-5, 720)>})]>}", true, false},
  };
  for (const Case& c : cases) {
    Owned results(Parse(c.results));
    const StartReply reply = ParseStartResults(results.value);
    EXPECT_EQ(reply.source.has_value(), c.has_source) << c.results;
    if (reply.source) {
      EXPECT_EQ(reply.source->has_size, c.has_size) << c.results;
    }
    // None of these replies carries a restore token, so it must stay empty.
    EXPECT_EQ(reply.restore_token, "") << c.results;
  }
}

TEST(PortalReplies, TextsFromTheReplyAreBounded) {
  const std::string huge(100'000, 'x');
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // g_variant_new_string copies the 100000-character text into the dictionary entry.
  g_variant_builder_add(&builder, "{sv}", "restore_token", g_variant_new_string(huge.c_str()));
  Owned results(g_variant_builder_end(&builder));
  // Only the length is checked: the token is cut to kMaxReplyText characters.
  EXPECT_EQ(ParseStartResults(results.value).restore_token.size(), kMaxReplyText);
}

// The handle may arrive as a string or as an object path; when the key is absent the result is
// empty.
TEST(PortalReplies, SessionHandleIsAStringOrAPath) {
  Owned as_string(Parse("{'session_handle': <'/org/freedesktop/portal/desktop/session/1_2/s'>}"));
  EXPECT_EQ(ParseSessionHandle(as_string.value), "/org/freedesktop/portal/desktop/session/1_2/s");
  Owned as_path(Parse("{'session_handle': <objectpath '/a/b'>}"));
  EXPECT_EQ(ParseSessionHandle(as_path.value), "/a/b");
  Owned missing(Parse("{'other': <1>}"));
  EXPECT_EQ(ParseSessionHandle(missing.value), "");
}

}  // namespace
}  // namespace lomund::platform::portal
