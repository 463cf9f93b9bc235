/*
 * Checks two stream-description helpers: building an AAC-LC AudioSpecificConfig from sample rate
 * and channel count, and hex encoding and decoding of bytes. The builder must return fixed bytes
 * for known rates and throw Error for an unsupported rate or channel count. Hex encoding is lower
 * case, while decoding accepts either case but yields no bytes for malformed text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lomund/error.h"
#include "lomund/media/audio_specific_config.h"
#include "lomund/media/hex.h"

namespace lomund::media {
namespace {

TEST(AudioSpecificConfigTest, EncodesRateAndChannels) {
  struct Case {
    std::uint32_t rate, channels;
    Bytes config;
  };
  const Case cases[] = {
      {48000, 2, {0x11, 0x90}}, {44100, 1, {0x12, 0x08}}, {7350, 2, {0x16, 0x10}}, {96000, 1, {0x10, 0x08}}};
  // The rate is streamed into the failure message to show which case differs.
  for (const Case& c : cases) EXPECT_EQ(MakeAacLcAudioSpecificConfig(c.rate, c.channels), c.config) << c.rate;
}

TEST(AudioSpecificConfigTest, RefusesUnknownRateAndChannelCount) {
  try {
    MakeAacLcAudioSpecificConfig(22000, 2);
    FAIL() << "22000 Hz accepted";
  } catch (const Error& e) {
    // Only the end of the message is checked, so any prefix the error carries is allowed.
    EXPECT_THAT(e.what(),
                testing::EndsWith("check failed: frequency_index >= 0 - 22000 Hz is not an MPEG-4 sampling frequency"));
  }
  try {
    MakeAacLcAudioSpecificConfig(48000, 3);
    FAIL() << "3 channels accepted";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), testing::EndsWith(
                              "check failed: channels >= 1 && channels <= 2 - 3 channels is outside what we encode"));
  }
  // Zero channels is refused too, below the 1 to 2 range.
  EXPECT_THROW(MakeAacLcAudioSpecificConfig(48000, 0), Error);
}

TEST(HexTest, EncodesLowerCase) {
  EXPECT_EQ(HexEncode(Bytes{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(HexEncode(Bytes{0x11, 0x90}), "1190");
  EXPECT_EQ(HexEncode(Bytes{}), "");
}

TEST(HexTest, DecodesEitherCaseAndRefusesMalformedText) {
  struct Case {
    const char* text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"1190", {0x11, 0x90}}, {"0a", {0x0A}}, {"0A", {0x0A}}, {"fF00", {0xFF, 0x00}}, {"", {}}, {"119", {}}, {"1g", {}},
      {"11 90", {}},          {"0x11", {}},   {"119g", {}}};
  // Odd length, a non-hex digit, a space or a 0x prefix each decode to empty bytes, the same
  // result as empty text.
  for (const Case& c : cases) EXPECT_EQ(HexDecode(c.text), c.bytes) << c.text;
}

TEST(HexTest, RoundTripsEveryByte) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Every byte value survives encoding then decoding.
  EXPECT_EQ(HexDecode(HexEncode(all)), all);
}

}  // namespace
}  // namespace lomund::media
