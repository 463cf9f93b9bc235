/*
 * Checks, with hand-built packets, how the sending side handles RTCP and how datagrams are sorted.
 * RtcpNackResponder keeps sent RTP packets in a ring whose slot follows the sequence number
 * (Store, Lookup). HandleRtcp resends, through a callback, the stored packets that a NACK names,
 * at most once per resend interval each. That interval comes from report blocks that echo a sender
 * report handed to NoteSent, and the resent bytes are capped by a budget that storing earns.
 * PliHandler calls its callback once per compound that asks for a keyframe, and ClassifyPacket
 * sorts datagrams by their first two bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lomund/big_endian.h"
#include "lomund/rtc/pli_handler.h"
#include "lomund/rtc/rtcp_nack_responder.h"
#include "lomund/rtcp.h"
#include "lomund/test/rtcp_bytes.h"
#include "inbound_track.h"
#include "packet_kind.h"

namespace lomund::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Media SSRCs of our two tracks and the viewer's own SSRC. The viewer's SSRC goes in the sender
// field of every feedback packet built below.
constexpr std::uint32_t kVideo = 0x4C4D4456;
constexpr std::uint32_t kAudio = 0x4C4D4441;
constexpr std::uint32_t kViewer = 0x11223344;

// One NACK entry. The packet named by pid is lost, and bit i of blp marks pid + i + 1 as lost too,
// so one entry covers up to 17 sequence numbers.
struct Fci {
  std::uint16_t pid;
  std::uint16_t blp;
};

// Generic NACK (PT 205, FMT 1). The viewer's SSRC and the media SSRC come first, followed by 4
// bytes for each entry. With no entries the packet has no FCI at all.
Bytes Nack(std::uint32_t media, std::initializer_list<Fci> fcis) {
  Bytes body;
  AppendBigEndian32(body, kViewer);
  AppendBigEndian32(body, media);
  for (const Fci& fci : fcis) {
    AppendBigEndian16(body, fci.pid);
    AppendBigEndian16(body, fci.blp);
  }
  return test::RtcpPacket(1, 205, body);
}

Bytes Pli(std::uint32_t media = kVideo) {
  Bytes body;
  AppendBigEndian32(body, kViewer);
  AppendBigEndian32(body, media);
  return test::RtcpPacket(1, 206, body);
}

// FIR (PT 206, FMT 4). The header's media source word is zero, and the target SSRC sits in the FCI
// entry with the request's sequence number and three reserved bytes. A receiver tells a new FIR
// from a repeated one by that sequence number.
Bytes Fir(std::uint32_t sender, std::uint32_t media, std::uint8_t sequence) {
  Bytes body;
  AppendBigEndian32(body, sender);
  AppendBigEndian32(body, 0);
  AppendBigEndian32(body, media);
  body.insert(body.end(), {sequence, 0, 0, 0});
  return test::RtcpPacket(4, 206, body);
}

// Receiver report with a report count of 1 and one all-zero 24-byte block, used only so that a
// compound holds something other than feedback.
Bytes ReceiverReport() {
  Bytes body;
  AppendBigEndian32(body, kViewer);
  Bytes block(24, 0);
  body.insert(body.end(), block.begin(), block.end());
  return test::RtcpPacket(1, 201, body);
}

// One SDES chunk: the viewer's SSRC, a CNAME item of length 2, then a zero terminator and padding
// that bring the chunk to a whole number of words.
Bytes Sdes() {
  Bytes body;
  AppendBigEndian32(body, kViewer);
  body.insert(body.end(), {1, 2, 'a', 'b', 0, 0, 0, 0});
  return test::RtcpPacket(1, 202, body);
}

// REMB as an application-layer feedback packet (PT 206, FMT 15), naming one SSRC. It carries no
// request for a keyframe and names no packets to resend.
Bytes Remb() {
  Bytes body;
  AppendBigEndian32(body, kViewer);
  AppendBigEndian32(body, 0);
  body.insert(body.end(), {'R', 'E', 'M', 'B', 1, 0, 0x10, 0});
  AppendBigEndian32(body, kVideo);
  return test::RtcpPacket(15, 206, body);
}

// A 12-byte version-2 RTP header followed by payload filled with the sequence number's low byte,
// so packets of different sequence numbers hold different bytes.
Bytes RtpPacket(std::uint16_t sequence, std::uint32_t ssrc, std::size_t size = 100) {
  Bytes packet{0x80, 96};
  AppendBigEndian16(packet, sequence);
  AppendBigEndian32(packet, 1000);
  AppendBigEndian32(packet, ssrc);
  packet.resize(size, static_cast<std::uint8_t>(sequence));
  return packet;
}

// Reads the big-endian sequence number in header bytes 2 and 3. The resend callback uses it to
// report which packet went out.
std::uint16_t SequenceOf(std::span<const std::uint8_t> packet) {
  return static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
}

// The sequence numbers HandleRtcp sends again, in order.
std::vector<std::uint16_t> Resent(RtcpNackResponder& responder, const Bytes& compound,
                                  RtcpNackResponder::Clock::time_point now = RtcpNackResponder::Clock::now()) {
  // Each resent packet is recorded in the order the callback receives it.
  std::vector<std::uint16_t> sequences;
  responder.HandleRtcp(
      compound, [&](std::span<const std::uint8_t> packet) { sequences.push_back(SequenceOf(packet)); }, now);
  return sequences;
}

// One NACK naming every sequence number from `first` through `first + count - 1`.
Bytes NackEverything(std::uint16_t first, int count) {
  // Every entry has all 16 BLP bits set, so it covers 17 numbers and the pid advances in steps of
  // 17. For count 512 that gives 31 entries, from first through first + 526, which is a little
  // past the end of the range.
  Bytes body;
  AppendBigEndian32(body, kViewer);
  AppendBigEndian32(body, kVideo);
  for (int pid = 0; pid < count; pid += 17) {
    AppendBigEndian16(body, static_cast<std::uint16_t>(first + pid));
    AppendBigEndian16(body, 0xFFFF);
  }
  return test::RtcpPacket(1, 205, body);
}

TEST(RtcpNackResponder, ResendsWhatTheNackNames) {
  struct Case {
    std::string what;
    std::vector<std::uint16_t> stored;
    Bytes compound;
    std::vector<std::uint16_t> resent;
  };
  // Each case starts with a fresh responder holding the stored sequence numbers. For example, in
  // "BLP wraps" pid 65534 with bits 0 to 2 names 65535, 0 and 1. In "PID 65535 with every BLP bit"
  // the entry reaches only 15, so stored packet 16 is not resent.
  const std::vector<Case> cases = {
      {"one PID", {9, 10, 11}, Nack(kVideo, {{10, 0}}), {10}},
      {"PID and BLP bits 0 and 2", {10, 11, 12, 13}, Nack(kVideo, {{10, 0b101}}), {10, 11, 13}},
      {"BLP bit 15", {100, 116}, Nack(kVideo, {{100, 0x8000}}), {100, 116}},
      {"BLP wraps at 65535", {65534, 65535, 0, 1}, Nack(kVideo, {{65534, 0b111}}), {65534, 65535, 0, 1}},
      {"PID 65535 with every BLP bit",
       {65535, 0, 5, 15, 16},
       Nack(kVideo, {{65535, 0xFFFF}}),
       {65535, 0, 5, 15}},
      {"packets never stored", {1, 2}, Nack(kVideo, {{40, 0xFFFF}}), {}},
      {"another track's media SSRC", {10, 11}, Nack(kAudio, {{10, 1}}), {}},
      {"each packet once per compound", {10, 11}, test::RtcpCompound({Nack(kVideo, {{10, 1}, {10, 0}}), Nack(kVideo, {{11, 0}})}), {10, 11}},
      {"after a receiver report and SDES", {7}, test::RtcpCompound({ReceiverReport(), Sdes(), Nack(kVideo, {{7, 0}})}), {7}},
      {"a NACK without FCI", {7}, Nack(kVideo, {}), {}},
      {"a PLI is no NACK", {7}, Pli(), {}},
  };
  // A new responder per case means that no resend interval started by one case holds back the
  // next.
  for (const Case& c : cases) {
    RtcpNackResponder responder(512);
    for (std::uint16_t sequence : c.stored) ASSERT_NE(responder.Store(RtpPacket(sequence, kVideo)), nullptr);
    EXPECT_THAT(Resent(responder, c.compound), ElementsAreArray(c.resent)) << c.what;
    // resent() counts packets sent again, so it must match the list the callback saw.
    EXPECT_EQ(responder.resent(), c.resent.size()) << c.what;
  }
}

// A NACK naming the whole store, repeated: each packet goes out again once per
// resend interval, the rest is declined.
TEST(RtcpNackResponder, ResendsEachPacketOncePerIntervalWhateverTheNacksAsk) {
  RtcpNackResponder responder(512);
  // Fills every slot of a 512-slot ring, so each of the 512 sequence numbers is present.
  for (int sequence = 0; sequence < 512; ++sequence) responder.Store(RtpPacket(static_cast<std::uint16_t>(sequence), kVideo));
  const Bytes everything = NackEverything(0, 512);
  const auto start = RtcpNackResponder::Clock::time_point{} + std::chrono::hours(1);
  const auto interval = responder.ResendInterval();

  // The clock starts an hour past its epoch, so no packet looks resent recently at the first
  // request.
  EXPECT_EQ(Resent(responder, everything, start).size(), 512u);
  EXPECT_THAT(Resent(responder, everything, start), IsEmpty());
  // A millisecond before the interval ends, every packet is still declined.
  EXPECT_THAT(Resent(responder, everything, start + interval - std::chrono::milliseconds(1)), IsEmpty());
  // Declined counts one per packet refused: 512 at the same instant plus 512 just before the
  // interval ends.
  EXPECT_EQ(responder.declined(), 2u * 512u);
  // At exactly start + interval, resending is allowed again, so the bound is inclusive.
  EXPECT_EQ(Resent(responder, everything, start + interval).size(), 512u);
  EXPECT_EQ(responder.resent(), 2u * 512u);

  // A packet stored anew in a slot may be resent at once.
  responder.Store(RtpPacket(512, kVideo));
  // Sequence 512 lands in slot 0 (512 mod 512) and starts with no resend history. It goes out even
  // though slot 0's former packet was resent at this very instant.
  EXPECT_THAT(Resent(responder, Nack(kVideo, {{512, 0}}), start + interval), ElementsAre(512));
}

// Before the viewer's reports give a round trip, its repeated requests for a
// packet whose resend was lost, spaced as our receive side spaces them, are
// each answered.
TEST(RtcpNackResponder, AnswersEveryRepeatOfAViewerBeforeKnowingTheRoundTrip) {
  // A single stored packet is requested again as often as the receive side allows.
  RtcpNackResponder responder(512);
  responder.Store(RtpPacket(7, kVideo));
  auto now = RtcpNackResponder::Clock::time_point{} + std::chrono::hours(1);
  // Each request comes kMinRetryInterval after the one before, so the interval the responder uses
  // before it knows a round trip must not be longer than that spacing.
  for (int request = 0; request < NackList::kMaxRequests; ++request) {
    EXPECT_THAT(Resent(responder, Nack(kVideo, {{7, 0}}), now), ElementsAre(7)) << "request " << request;
    now += InboundTrack::kMinRetryInterval;
  }
  EXPECT_EQ(responder.declined(), 0u);
}

// 200 NACKs a second, each naming every stored packet, while the track sends
// 600 KB a second: the resent bytes stay within the budget the sending earns.
TEST(RtcpNackResponder, ResentBytesStayWithinAShareOfTheSentBytes) {
  // 5 packets of 1200 bytes every 10 ms make 600 KB/s. Over 2000 ticks of 5 ms that is 1000 × 5 ×
  // 1200 = 6,000,000 bytes sent.
  RtcpNackResponder responder(512);
  constexpr std::size_t kPacket = 1200;
  std::uint16_t next = 0;
  std::size_t sent_bytes = 0;
  std::size_t resent_bytes = 0;
  const auto start = RtcpNackResponder::Clock::time_point{} + std::chrono::hours(1);
  for (int tick = 0; tick < 2000; ++tick) {  // 10 s in steps of 5 ms
    const auto now = start + std::chrono::milliseconds(5 * tick);
    if (tick % 2 == 0) {
      for (int i = 0; i < 5; ++i, ++next) {
        responder.Store(RtpPacket(next, kVideo, kPacket));
        sent_bytes += kPacket;
      }
    }
    // Each tick names the 512 sequence numbers up to the newest stored. During the first ticks
    // next − 512 wraps to numbers that were never stored, and those are not resent.
    responder.HandleRtcp(
        NackEverything(static_cast<std::uint16_t>(next - 512), 512),
        [&](std::span<const std::uint8_t> packet) { resent_bytes += packet.size(); }, now);
  }
  // With 6,000,000 bytes sent, resending stays below kBudgetCap + 3,000,000 bytes, yet must exceed
  // 1,500,000 bytes.
  EXPECT_LE(resent_bytes, RtcpNackResponder::kBudgetCap + sent_bytes / 2);
  EXPECT_GT(resent_bytes, sent_bytes / 4) << "what the budget allows is served";
  EXPECT_GT(responder.declined(), 0u);
}

// Our sender report: SSRC, NTP timestamp, then RTP timestamp and counts.
Bytes SenderReport(std::uint32_t ssrc, std::uint64_t ntp) {
  // Sender info is the SSRC, the 64-bit NTP timestamp as two words, the RTP timestamp, then the
  // packet and octet counts. The count field is 0, so no report blocks follow.
  Bytes body;
  AppendBigEndian32(body, ssrc);
  AppendBigEndian32(body, static_cast<std::uint32_t>(ntp >> 32));
  AppendBigEndian32(body, static_cast<std::uint32_t>(ntp));
  AppendBigEndian32(body, 90000);
  AppendBigEndian32(body, 10);
  AppendBigEndian32(body, 1000);
  return test::RtcpPacket(0, 200, body);
}

// The middle 32 bits, 0xEC12|345678AB|CDEF, are what a viewer echoes as LSR, which makes
// kReportLsr.
constexpr std::uint64_t kReportNtp = 0xEC12345678ABCDEFull;
// The middle 32 bits of kReportNtp, as a report block's LSR names it.
constexpr std::uint32_t kReportLsr = 0x345678AB;

// The viewer's report with one block about `source`; as a sender report
// (PT 200) the block follows the viewer's own sender info.
Bytes ReportAbout(std::uint32_t source, std::uint32_t lsr, std::uint32_t dlsr, std::uint8_t type = 201) {
  Bytes body;
  AppendBigEndian32(body, kViewer);
  // A sender report puts 20 bytes of sender info before its blocks: an 8-byte NTP timestamp, an
  // RTP timestamp, and packet and octet counts. Zeros are enough here.
  if (type == 200) body.resize(body.size() + 20, 0);
  AppendBigEndian32(body, source);
  AppendBigEndian32(body, 0);  // fraction and packets lost
  AppendBigEndian32(body, 0);  // extended highest sequence number
  AppendBigEndian32(body, 0);  // jitter
  AppendBigEndian32(body, lsr);
  AppendBigEndian32(body, dlsr);
  return test::RtcpPacket(1, type, body);
}

// The packet one word shorter, its length field saying so.
Bytes WithoutLastWord(Bytes packet) {
  packet.resize(packet.size() - 4);
  // Byte 3 is the low byte of the length field, counted in 32-bit words minus one. It is lowered
  // by one to match the 4 bytes cut off.
  packet[3] = static_cast<std::uint8_t>(packet[3] - 1);
  return packet;
}

// DLSR counts 1/65536 s: 4096 is 62.5 ms.
constexpr std::uint32_t kDlsr62_5ms = 4096;

// A report block naming our last sender report gives the round-trip time
// (arrival less sending less the viewer's delay): a packet goes out again at
// most once in that time, within 20 and 500 ms.
TEST(RtcpNackResponder, ResendsOncePerRoundTripTheViewersReportsGive) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Round trip = arrival − our report's sending − DLSR. For example, 362.5 ms − 62.5 ms = 300 ms.
  // The third case gives 5 ms, which is raised to 20 ms, and the fourth gives 2000 ms, which is
  // lowered to 500 ms.
  struct Case {
    const char* what;
    microseconds reported_after;  // the report's arrival after our sender report
    std::uint8_t type;
    milliseconds interval;
  };
  const Case cases[] = {
      {"a receiver report: round trip 300 ms", microseconds(362'500), 201, milliseconds(300)},
      {"a sender report's block: round trip 40 ms", microseconds(102'500), 200, milliseconds(40)},
      {"round trip 5 ms: the lower bound", microseconds(67'500), 201, milliseconds(20)},
      {"round trip 2 s: the upper bound", microseconds(2'062'500), 201, milliseconds(500)},
  };
  for (const Case& c : cases) {
    RtcpNackResponder responder(512);
    responder.Store(RtpPacket(7, kVideo));
    const auto sent = RtcpNackResponder::Clock::time_point{} + std::chrono::hours(1);
    // NoteSent records when our sender report left, keyed by its SSRC and the middle bits of its
    // NTP time, so that a later LSR can be matched to it.
    responder.NoteSent(test::RtcpCompound({SenderReport(kVideo, kReportNtp), Sdes()}), sent);
    const auto reported = sent + c.reported_after;
    // The report and the NACK share one compound. The NACK is answered because packet 7 was never
    // resent before.
    EXPECT_THAT(Resent(responder, test::RtcpCompound({ReportAbout(kVideo, kReportLsr, kDlsr62_5ms, c.type), Nack(kVideo, {{7, 0}})}),
                       reported),
                ElementsAre(7))
        << c.what;
    // The report read in that same compound has already set the interval.
    EXPECT_EQ(responder.ResendInterval(), c.interval) << c.what;
    // The interval runs from the first resend: one millisecond short, the packet is declined, and
    // at the full interval it goes out again.
    EXPECT_THAT(Resent(responder, Nack(kVideo, {{7, 0}}), reported + c.interval - milliseconds(1)), IsEmpty()) << c.what;
    EXPECT_THAT(Resent(responder, Nack(kVideo, {{7, 0}}), reported + c.interval), ElementsAre(7)) << c.what;
  }
}

// Reports that give no round-trip time leave the shortest interval.
TEST(RtcpNackResponder, KeepsTheShortestIntervalUntilAReportNamesOurSenderReport) {
  // Each case gives no usable round trip. LSR 0 means no report was received. LSR + 1 matches
  // nothing sent. The block names video while our report was audio. A DLSR of 65536 (1 s) is
  // longer than the 300 ms that passed. The last block is cut short.
  const auto sent = RtcpNackResponder::Clock::time_point{} + std::chrono::hours(1);
  const auto reported = sent + std::chrono::milliseconds(300);
  struct Case {
    const char* what;
    Bytes sent_report;
    Bytes report;
  };
  const Case cases[] = {
      {"no sender report received yet (LSR 0)", SenderReport(kVideo, kReportNtp), ReportAbout(kVideo, 0, 0)},
      {"a sender report we never sent", SenderReport(kVideo, kReportNtp), ReportAbout(kVideo, kReportLsr + 1, 0)},
      {"a block about another SSRC", SenderReport(kAudio, kReportNtp), ReportAbout(kVideo, kReportLsr, 0)},
      {"the viewer's delay longer than the time since",
       SenderReport(kVideo, kReportNtp), ReportAbout(kVideo, kReportLsr, 65536)},
      {"a block cut short", SenderReport(kVideo, kReportNtp), WithoutLastWord(ReportAbout(kVideo, kReportLsr, 0))},
  };
  for (const Case& c : cases) {
    RtcpNackResponder responder(512);
    responder.NoteSent(c.sent_report, sent);
    // Only the interval matters here. No packets are stored, so nothing can be resent.
    Resent(responder, c.report, reported);
    EXPECT_EQ(responder.ResendInterval(), RtcpNackResponder::kMinResendInterval) << c.what;
  }
}

TEST(RtcpNackResponder, ATruncatedCompoundIsReadUpToItsFirstBadPacket) {
  RtcpNackResponder responder(512);
  for (std::uint16_t sequence : {1, 2, 3}) responder.Store(RtpPacket(sequence, kVideo));

  // Adding 1 to the length byte makes this packet claim 4 bytes more than the compound holds, so
  // it is not read. The NACK before it is still answered.
  Bytes claims_more = Nack(kVideo, {{2, 0}});
  claims_more[3] += 1;  // one word longer than what follows
  Bytes cut = Nack(kVideo, {{3, 0}});
  cut.resize(cut.size() - 2);
  // 0x41 puts version 1 in the top two bits. Reading stops at the first packet, so the valid NACK
  // after it is never reached.
  Bytes bad_version = Nack(kVideo, {{2, 0}});
  bad_version[0] = 0x41;
  // Sets the padding bit but leaves the padding count in the last byte at zero, which makes the
  // packet invalid.
  Bytes zero_padding = Nack(kVideo, {{2, 0}});
  zero_padding[0] |= 0x20;
  zero_padding.back() = 0;
  // Each compound comes the longest resend interval after the one before.
  auto now = RtcpNackResponder::Clock::now();
  // Each call moves the clock forward by the longest interval, so an earlier resend of packet 1
  // never holds back the next check.
  const auto later = [&] { return now += RtcpNackResponder::kMaxResendInterval; };

  EXPECT_THAT(Resent(responder, test::RtcpCompound({Nack(kVideo, {{1, 0}}), claims_more}), later()), ElementsAre(1));
  EXPECT_THAT(Resent(responder, test::RtcpCompound({Nack(kVideo, {{1, 0}}), cut}), later()), ElementsAre(1));
  EXPECT_THAT(Resent(responder, test::RtcpCompound({bad_version, Nack(kVideo, {{1, 0}})}), later()), IsEmpty());
  EXPECT_THAT(Resent(responder, test::RtcpCompound({zero_padding, Nack(kVideo, {{1, 0}})}), later()), IsEmpty());
  // Three bytes are shorter than an RTCP header, and the empty compound holds no packet at all.
  EXPECT_THAT(Resent(responder, Bytes{0x81, 205, 0}), IsEmpty());
  EXPECT_THAT(Resent(responder, Bytes{}), IsEmpty());
}

TEST(RtcpNackResponder, AnOverwrittenSlotAnswersOnlyForItsNewPacket) {
  RtcpNackResponder responder(512);
  // 5 and 517 share slot 5 in a 512-slot ring. The second Store replaces the first, and a lookup
  // of 5 then finds nothing.
  responder.Store(RtpPacket(5, kVideo));
  responder.Store(RtpPacket(5 + 512, kVideo));
  EXPECT_EQ(responder.Lookup(5), nullptr);
  ASSERT_NE(responder.Lookup(517), nullptr);
  EXPECT_THAT(Resent(responder, Nack(kVideo, {{5, 0}})), IsEmpty());
  EXPECT_THAT(Resent(responder, Nack(kVideo, {{517, 0}})), ElementsAre(517));

  // A ring of three: across the wrap, 65535 and 0 share slot 0.
  RtcpNackResponder small(3);
  // 65535 mod 3 = 0 and 0 mod 3 = 0, so sequence 0 evicts 65535.
  small.Store(RtpPacket(65535, kVideo));
  EXPECT_NE(small.Lookup(65535), nullptr);
  small.Store(RtpPacket(0, kVideo));
  EXPECT_EQ(small.Lookup(65535), nullptr);
}

TEST(RtcpNackResponder, ResendsTheProtectedBytesUnchanged) {
  RtcpNackResponder responder(512);
  const Bytes packet = RtpPacket(300, kVideo, 1200);
  RtcpNackResponder::Slot* slot = responder.Store(packet);
  ASSERT_NE(slot, nullptr);
  EXPECT_THAT(slot->data(), ElementsAreArray(packet));

  // Protection in place: the payload changes and a trailer is appended.
  for (std::size_t i = 12; i < slot->length; ++i) slot->bytes[i] ^= 0x5A;
  // The slot's buffer must be larger than the stored packet for the trailer to fit behind it.
  const std::size_t protected_length = slot->length + 10;
  std::fill(slot->bytes.begin() + static_cast<std::ptrdiff_t>(slot->length),
            slot->bytes.begin() + static_cast<std::ptrdiff_t>(protected_length), 0xEE);
  slot->length = protected_length;
  const Bytes protected_bytes(slot->bytes.begin(), slot->bytes.begin() + static_cast<std::ptrdiff_t>(protected_length));

  std::vector<Bytes> sent;
  // The NACK must send the slot's current bytes, which are the protected ones, and not a copy of
  // the packet as it was stored.
  responder.HandleRtcp(Nack(kVideo, {{300, 0}}),
                       [&](std::span<const std::uint8_t> bytes) { sent.emplace_back(bytes.begin(), bytes.end()); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], protected_bytes);
}

TEST(RtcpNackResponder, StoresOnlyRtpPacketsThatLeaveRoomForTheTrailer) {
  RtcpNackResponder responder(512);
  // Store returns the slot on success and null on refusal. A refused Store must leave an existing
  // slot for the same sequence number untouched.
  ASSERT_NE(responder.Store(RtpPacket(8, kVideo)), nullptr);
  const Bytes before(responder.Lookup(8)->data().begin(), responder.Lookup(8)->data().end());

  // 0x40 gives version 1, and 11 bytes are one short of the fixed RTP header.
  Bytes not_rtp = RtpPacket(8, kVideo);
  not_rtp[0] = 0x40;
  Bytes short_header = RtpPacket(8, kVideo);
  short_header.resize(11);
  for (const Bytes& refused : {short_header, not_rtp,
                               RtpPacket(8, kVideo, RtcpNackResponder::kMaxPacketSize + 1)}) {
    EXPECT_EQ(responder.Store(refused), nullptr) << refused.size();
  }
  // A packet of exactly kMaxPacketSize is still accepted, so the limit is inclusive.
  EXPECT_NE(responder.Store(RtpPacket(9, kVideo, RtcpNackResponder::kMaxPacketSize)), nullptr);
  ASSERT_NE(responder.Lookup(8), nullptr);
  EXPECT_THAT(responder.Lookup(8)->data(), ElementsAreArray(before));
}

TEST(PliHandler, OneCallbackPerCompoundThatAsksForAKeyframe) {
  struct Case {
    std::string what;
    std::vector<Bytes> compounds;  // handed in one after another
    // calls holds the running total of callbacks after each compound, not the count for that
    // compound alone.
    std::vector<int> calls;        // callbacks after each
  };
  // PT 196 with an 8-byte body. Like PLI and FIR, it counts as a request for a keyframe.
  Bytes legacy_fir = test::RtcpPacket(0, 196, Bytes(8, 0));
  Bytes cut_pli = Pli();
  // A length of 3 words claims 16 bytes where only 12 follow.
  cut_pli[3] = 3;
  // The PLI's length is raised to cover 4 extra bytes, and its padding bit is set, so the final
  // byte (4) is read as the padding count.
  Bytes padded_pli = test::RtcpCompound({Pli(), Bytes{0, 0, 0, 4}});
  padded_pli[0] |= 0x20;
  padded_pli[3] = 3;
  const std::vector<Case> cases = {
      {"PLI", {Pli()}, {1}},
      {"PLI after a receiver report", {test::RtcpCompound({ReceiverReport(), Sdes(), Pli()})}, {1}},
      {"two PLIs, one compound", {test::RtcpCompound({Pli(), Pli()})}, {1}},
      {"PLI, FIR and 196 together", {test::RtcpCompound({Pli(), Fir(kViewer, kVideo, 1), legacy_fir})}, {1}},
      {"PLI in each of two compounds", {Pli(), Pli()}, {1, 2}},
      {"packet type 196", {legacy_fir}, {1}},
      {"a repeated FIR is ignored",
       {Fir(kViewer, kVideo, 1), Fir(kViewer, kVideo, 1), Fir(kViewer, kVideo, 2), Fir(kViewer, kVideo, 2)},
       {1, 1, 2, 2}},
      {"FIR sequence numbers per sender and media SSRC",
       {Fir(kViewer, kVideo, 1), Fir(kViewer + 1, kVideo, 1), Fir(kViewer, kAudio, 1)},
       {1, 2, 3}},
      {"the same FIR twice in one compound", {test::RtcpCompound({Fir(kViewer, kVideo, 7), Fir(kViewer, kVideo, 7)})}, {1}},
      {"FIR without entries", {test::RtcpPacket(4, 206, Bytes(8, 0))}, {0}},
      {"REMB, NACK, receiver report, SDES", {test::RtcpCompound({Remb(), Nack(kVideo, {{1, 0}}), ReceiverReport(), Sdes()})}, {0}},
      {"a PLI longer than what follows", {cut_pli}, {0}},
      {"a PLI without its SSRCs", {test::RtcpPacket(1, 206, {})}, {0}},
      {"a PLI behind a bad packet", {test::RtcpCompound({Bytes{0x40, 201, 0, 0}, Pli()})}, {0}},
      {"a padded PLI", {padded_pli}, {1}},
  };
  // A fresh handler and counter per case, so FIR sequence numbers remembered in one case don't
  // carry into the next.
  for (const Case& c : cases) {
    int calls = 0;
    PliHandler handler([&] { ++calls; });
    std::vector<int> seen;
    for (const Bytes& compound : c.compounds) {
      handler.HandleRtcp(compound);
      seen.push_back(calls);
    }
    EXPECT_EQ(seen, c.calls) << c.what;
  }
}

TEST(PliHandler, ANewPeerPairBeyondTheMemoryLimitStillCounts) {
  int calls = 0;
  PliHandler handler([&] { ++calls; });
  // 1000 distinct senders each send FIR sequence 1. Each is new, so each must produce a callback
  // even past the handler's memory of sender and media pairs.
  for (std::uint32_t sender = 0; sender < 1000; ++sender) handler.HandleRtcp(Fir(sender, kVideo, 1));
  EXPECT_EQ(calls, 1000);
  // A handler built with a null callback must take a PLI without calling anything.
  PliHandler silent(nullptr);
  silent.HandleRtcp(Pli());
}

TEST(PliPacket, IsTwelveBytesOfPayloadSpecificFeedback) {
  // 0x81 is version 2 with FMT 1, 206 is payload-specific feedback, and a length of 2 words means
  // 12 bytes. The sender SSRC precedes the media SSRC.
  const auto packet = MakePliPacket(0x01020304, kVideo);
  EXPECT_THAT(packet, ElementsAre(0x81, 206, 0, 2, 1, 2, 3, 4, 0x4C, 0x4D, 0x44, 0x56));
  int calls = 0;
  PliHandler handler([&] { ++calls; });
  // The built packet, read back by PliHandler, counts as one keyframe request.
  handler.HandleRtcp(packet);
  EXPECT_EQ(calls, 1);
}

TEST(PacketKind, SortsDatagramsAsRfc7983Says) {
  struct Case {
    Bytes datagram;
    PacketKind kind;
  };
  // A first byte from 20 to 63 is DTLS. A first byte from 128 to 191 is RTP, unless the second
  // byte is 192 to 223, which makes it RTCP. A lone byte in the RTP range is Other, because the
  // second byte is needed to decide.
  const std::vector<Case> cases = {
      {{}, PacketKind::Other},          {{0, 1}, PacketKind::Other},       {{19}, PacketKind::Other},
      {{20}, PacketKind::Dtls},         {{22, 254, 253}, PacketKind::Dtls}, {{63}, PacketKind::Dtls},
      {{64}, PacketKind::Other},        {{127, 200}, PacketKind::Other},   {{128}, PacketKind::Other},
      {{128, 96}, PacketKind::Rtp},     {{128, 224}, PacketKind::Rtp},     {{191, 191}, PacketKind::Rtp},
      {{128, 192}, PacketKind::Rtcp},   {{129, 206}, PacketKind::Rtcp},    {{191, 223}, PacketKind::Rtcp},
      {{192, 200}, PacketKind::Other},  {{255, 255}, PacketKind::Other},
  };
  for (const Case& c : cases) {
    // The failure message shows the first byte, or −1 for an empty datagram.
    EXPECT_EQ(ClassifyPacket(c.datagram), c.kind) << static_cast<int>(c.datagram.empty() ? -1 : c.datagram[0]);
  }
}

}  // namespace
}  // namespace lomund::rtc
