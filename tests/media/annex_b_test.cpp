/*
 * Checks the Annex B helpers that work on H.264 byte streams. SplitAnnexB cuts a buffer into NAL
 * units at 00 00 01 and 00 00 00 01 start codes. FindStartCode steps from one start code to the
 * next, and FirstNalTypeIs and ContainsIdr look at NAL header types. StripEmulationPrevention
 * removes 03 bytes, and AppendAnnexBNal writes a NAL unit behind a four-byte start code.
 */
#include "lomund/media/annex_b.h"

#include <gtest/gtest.h>

namespace lomund::media {
namespace {

std::vector<Bytes> Units(const Bytes& buffer) {
  std::vector<Bytes> units;
  // The spans point into the buffer, so they are copied into owned Bytes before being compared.
  for (const ByteSpan unit : SplitAnnexB(buffer)) units.emplace_back(unit.begin(), unit.end());
  return units;
}

TEST(AnnexBTest, SplitsAtThreeAndFourByteStartCodes) {
  struct Case {
    const char* name;
    Bytes buffer;
    std::vector<Bytes> units;
  };
  const Case cases[] = {
      {"three then four", {0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41, 0x9A}, {{0x65, 0x88}, {0x41, 0x9A}}},
      {"trailing zeros removed", {0, 0, 0, 1, 0x67, 0x42, 0, 0}, {{0x67, 0x42}}},
      {"empty unit skipped", {0, 0, 1, 0, 0, 0, 1, 0x67}, {{0x67}}},
      {"no start code", {0x65, 0x88, 0x00, 0x01}, {}},
      {"leading bytes ignored", {0x12, 0x34, 0, 0, 1, 0x68, 0xCE}, {{0x68, 0xCE}}},
      {"start code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
      {"empty buffer", {}, {}},
      {"inner 00 00 02 kept", {0, 0, 1, 0x41, 0, 0, 2, 7}, {{0x41, 0, 0, 2, 7}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Units(c.buffer), c.units) << c.name;
}

TEST(AnnexBTest, FindStartCodeReportsPositionAndEnd) {
  const Bytes buffer = {9, 0, 0, 0, 1, 0x65, 0, 0, 1, 0x41};
  std::size_t position = 0;
  // The return value is the index just past the start code, and position gets the index of its
  // first zero. Here the four-byte code at 1..4 gives 5 and 1, and from 5 the three-byte code at
  // 6..8 gives 9 and 6.
  EXPECT_EQ(FindStartCode(buffer, 0, position), 5u);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(FindStartCode(buffer, 5, position), 9u);
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(FindStartCode(buffer, 9, position), kNoStartCode);
  EXPECT_EQ(position, kNoStartCode);
}

TEST(AnnexBTest, AnswersQuestionsAboutTheFirstAndAnyUnit) {
  const Bytes keyframe = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  const Bytes delta = {0, 0, 0, 1, 0x41, 0x9A};
  // The type is the low five bits of the first NAL byte: 0x67 & 0x1F = 7, an SPS; 0x41 gives type
  // 1.
  EXPECT_TRUE(FirstNalTypeIs(keyframe, kNalTypeSps));
  EXPECT_FALSE(FirstNalTypeIs(delta, kNalTypeSps));
  EXPECT_FALSE(FirstNalTypeIs(Bytes{0, 0, 1}, kNalTypeSps)) << "no byte after the start code";
  EXPECT_FALSE(FirstNalTypeIs(Bytes{0x67, 0x42}, kNalTypeSps)) << "no start code";
  // The keyframe has a 0x65 (type 5) unit behind its SPS and PPS, so ContainsIdr looks past the
  // first unit.
  EXPECT_TRUE(ContainsIdr(keyframe));
  EXPECT_FALSE(ContainsIdr(delta));
}

TEST(AnnexBTest, StripsEmulationPreventionBytes) {
  // An 03 after two zeros is removed wherever it stands, including at the very end.
  EXPECT_EQ(StripEmulationPrevention(Bytes{0x67, 0, 0, 3, 1, 0, 0, 3, 0, 0, 3}), (Bytes{0x67, 0, 0, 1, 0, 0, 0, 0}));
  // The zero count starts again after a removed byte: 00 00 03 00 03 keeps the second 03.
  EXPECT_EQ(StripEmulationPrevention(Bytes{0, 0, 3, 0, 3}), (Bytes{0, 0, 0, 3}));
  // A single zero before 03 is not enough, so nothing is removed.
  EXPECT_EQ(StripEmulationPrevention(Bytes{0, 3, 0, 3}), (Bytes{0, 3, 0, 3}));
}

TEST(AnnexBTest, AppendsWithFourByteStartCode) {
  Bytes out = {0xAA};
  // The NAL unit is appended after what out already holds; the earlier bytes are kept.
  AppendAnnexBNal(out, Bytes{0x65, 0x88});
  EXPECT_EQ(out, (Bytes{0xAA, 0, 0, 0, 1, 0x65, 0x88}));
}

}  // namespace
}  // namespace lomund::media
