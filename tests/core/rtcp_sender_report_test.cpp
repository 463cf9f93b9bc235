// Sender reports as written and as read back out of compound packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lomund/rtcp_sender_report.h"

namespace lomund {
namespace {

using Bytes = std::vector<std::uint8_t>;

const SenderReport kVideo{0x4C4D4456, 0xE8D4A51000000001ull, 0xFFFFFFF0, 1234, 987654};
const SenderReport kAudio{0x4C4D4441, 0xE8D4A51080000000ull, 48000, 50, 9000};

Bytes Join(std::vector<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

TEST(RtcpSenderReport, ReadsWhatIsBuiltAndSkipsOtherPackets) {
  const Bytes receiver_report = {0x81, 201, 0, 7, 0, 0, 0, 1, 0x4C, 0x4D, 0x44, 0x56, 0, 0, 0, 0,
                                 0,    0,   0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0};
  const Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0x4C, 0x4D, 0x44, 0x56};
  const Bytes video = BuildSenderReport(kVideo, "lomund-video");
  const Bytes audio = BuildSenderReport(kAudio, "lomund-audio");
  ASSERT_EQ(video.size() % 4, 0u);

  struct Case {
    const char* name;
    Bytes compound;
    std::vector<SenderReport> expected;
  };
  const std::vector<Case> cases = {
      {"one report with its description", video, {kVideo}},
      {"two tracks in one compound", Join({video, audio}), {kVideo, kAudio}},
      {"behind a receiver report and a PLI", Join({receiver_report, pli, audio}), {kAudio}},
      {"only a receiver report", receiver_report, {}},
      {"a report cut short is not read", Bytes(video.begin(), video.begin() + 20), {}},
      {"a bad length ends the walk", Join({audio, Bytes{0x80, 200, 0x40, 0}, video}), {kAudio}},
      {"a report too short to hold the sender info", Bytes{0x80, 200, 0, 1, 1, 2, 3, 4}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadSenderReports(c.compound), c.expected);
  }
}

TEST(RtcpSenderReport, NtpTimeRoundTrip) {
  for (const std::int64_t unix_100ns : {0ll, 5'000'000ll, 17'650'000'000'000'001ll, 17'650'000'009'999'999ll}) {
    SCOPED_TRACE(unix_100ns);
    EXPECT_EQ(FromNtpTime(ToNtpTime(unix_100ns)), unix_100ns);
  }
  EXPECT_EQ(FromNtpTime(0x83AA7E8080000000ull), 5'000'000);
  EXPECT_EQ(FromNtpTime(0x83AA7E7F00000000ull), -10'000'000) << "a second before 1970";
}

}  // namespace
}  // namespace lomund
