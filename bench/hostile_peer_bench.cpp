// One sharer sending 30 frames a second (8 RTP packets of 1,200 bytes each)
// to two viewers on links of their own: an honest one, and a second peer that
// attacks for 10 s. Side by side for each attack, the honest viewer's frames
// a second and freezes (no complete frame for 200 ms), how late the shared
// loop thread ran a task posted every 5 ms, and for the NACK flood the bytes
// resent to the attacker beside the bytes it received otherwise.
//   none  no attack
//   ssrc  3,000 authenticated RTCP receiver reports a second, each from a new sender SSRC
//   nack  200 NACKs a second, each naming every packet the sharer stores
// The links connect only inside a namespace like the tests' (see
// rtc_send_bench.cpp for the commands).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_transport.h"
#include "lomund/rtc/description.h"
#include "lomund/test/link_pair.h"
#include "lomund/transport/peer_link.h"
#include "lomund/transport/rtp_ids.h"
#include "loop_thread.h"
#include "peer_transport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace rtc = lomund::rtc;
namespace test = lomund::test;
namespace transport = lomund::transport;

constexpr auto kRun = 10s;
constexpr int kFramesPerSecond = 30;
constexpr int kPacketsPerFrame = 8;
constexpr std::size_t kPacketSize = 1200;
constexpr auto kFreeze = 200ms;

void Put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The attacking viewer: an offerer link of the sharer's, answered by a bare
// transport that can send any RTCP under its keys.
struct Attacker : rtc::Watched {
  std::unique_ptr<transport::PeerLink> link;
  std::shared_ptr<rtc::PeerTransport> peer;
  bool connected = false;
  std::uint64_t received_bytes = 0;

  bool Connect() {
    test::OfferingLink offering = test::MakeOfferingLink();
    link = std::move(offering.link);
    if (offering.offer.empty()) return false;
    rtc::TransportEvents events;
    events.gathered = [this] { Note([] {}); };
    events.state = [this](rtc::TransportState state) {
      Note([&] { connected = state == rtc::TransportState::Connected; });
    };
    events.rtp = [this](std::span<const std::uint8_t> packet) { Note([&] { received_bytes += packet.size(); }); };
    peer = rtc::PeerTransport::Create({}, std::move(events));
    peer->Start(false);
    if (!WaitFor([&] { return peer->local().has_value(); })) return false;
    const rtc::Description offer(offering.offer, rtc::Description::Type::Offer);
    rtc::RemoteTransport remote;
    remote.ufrag = *offer.iceUfrag();
    remote.pwd = *offer.icePwd();
    for (const rtc::Candidate& candidate : offer.candidates()) remote.candidates.push_back(candidate.sdpLine());
    remote.fingerprint = {offer.fingerprint()->algorithm, offer.fingerprint()->value};
    remote.dtls_client = true;
    remote.ssrcs = {transport::kVideoSsrc, transport::kAudioSsrc};
    peer->SetRemote(remote);
    rtc::Description answer = rtc::MakeAnswer(offer);
    const rtc::LocalTransport local = *peer->local();
    answer.setIceAttributes(local.ufrag, local.pwd);
    answer.setFingerprint({"sha-256", peer->certificate().fingerprint()});
    for (const rtc::IceCandidate& candidate : local.candidates) answer.addCandidate(rtc::Candidate(candidate.line));
    link->SetRemoteDescription(answer.generateSdp());
    return WaitFor([&] { return connected; }) && link->State() == transport::PeerState::connected;
  }
};

// How late the loop thread runs a task posted every 5 ms.
class LoopWatch {
 public:
  LoopWatch() : thread_([this] { Run(); }) {}
  ~LoopWatch() {
    stop_ = true;
    thread_.join();
  }
  Clock::duration Longest() {
    std::lock_guard lock(mutex_);
    return longest_;
  }

 private:
  void Run() {
    while (!stop_) {
      const auto posted = Clock::now();
      rtc::PostToLoop([this, posted] {
        std::lock_guard lock(mutex_);
        longest_ = std::max(longest_, Clock::now() - posted);
      });
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Clock::duration longest_{};
  std::thread thread_;
};

// The honest viewer's complete frames, by the time their last packet came.
struct FrameCount {
  std::mutex mutex;
  std::map<std::uint32_t, int> packets;  // by RTP timestamp
  std::vector<Clock::time_point> completed;

  void Packet(std::span<const std::uint8_t> packet) {
    const std::uint32_t timestamp = static_cast<std::uint32_t>(packet[4]) << 24 |
                                    static_cast<std::uint32_t>(packet[5]) << 16 |
                                    static_cast<std::uint32_t>(packet[6]) << 8 | packet[7];
    std::lock_guard lock(mutex);
    if (++packets[timestamp] == kPacketsPerFrame) completed.push_back(Clock::now());
  }
};

struct Figures {
  double frames_per_second = 0;
  int freezes = 0;
  double loop_late_ms = 0;
  std::uint64_t resent_bytes = 0;
  std::uint64_t attacker_received = 0;
};

Figures Run(const std::string& attack) {
  Figures figures;
  test::LinkPair honest;
  Attacker attacker;
  if (!honest.WaitConnected() || !attacker.Connect()) {
    std::fprintf(stderr, "the links did not connect (run inside a test namespace)\n");
    return figures;
  }
  FrameCount frames;
  honest.answerer->OnVideoPacket([&](transport::PacketView packet) { frames.Packet(packet); });
  LoopWatch loop;

  std::atomic<bool> stop{false};
  std::atomic<std::uint16_t> newest{0};
  std::thread attacking([&] {
    std::uint32_t sender = 0x20000000;
    const bool ssrc = attack == "ssrc";
    const int per_second = ssrc ? 3000 : 200;
    const auto step = std::chrono::nanoseconds(1'000'000'000 / per_second);
    auto next = Clock::now();
    while (!stop && attack != "none") {
      Bytes packet;
      if (ssrc) {
        packet = {0x80, 201, 0, 1};
        Put32(packet, sender++);
      } else {
        // The 512 packets the sharer stores: up to the newest it sent.
        packet = {0x81, 205, 0, 2 + 31};
        Put32(packet, 1);
        Put32(packet, transport::kVideoSsrc);
        const auto first = static_cast<std::uint16_t>(newest.load() - 511);
        for (int fci = 0; fci < 31; ++fci) {
          const auto pid = static_cast<std::uint16_t>(first + 17 * fci);
          packet.insert(packet.end(), {static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid), 0xFF, 0xFF});
        }
      }
      rtc::SendProtected(*attacker.peer, packet, /*rtcp=*/true);
      next += step;
      std::this_thread::sleep_until(next);
    }
  });

  const auto started = Clock::now();
  std::uint16_t sequence = 0;
  for (int frame = 0; Clock::now() - started < kRun; ++frame) {
    for (int i = 0; i < kPacketsPerFrame; ++i, ++sequence) {
      Bytes packet = test::MakeRtpPacket(sequence, transport::kVideoSsrc, kPacketSize);
      const std::uint32_t timestamp = static_cast<std::uint32_t>(frame) * 3000;
      for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * b));
      if (i == kPacketsPerFrame - 1) packet[1] |= 0x80;
      honest.offerer->SendVideo(packet);
      attacker.link->SendVideo(packet);
      newest = sequence;
    }
    std::this_thread::sleep_until(started + (frame + 1) * std::chrono::microseconds(1'000'000 / kFramesPerSecond));
  }
  stop = true;
  attacking.join();
  std::this_thread::sleep_for(300ms);

  {
    std::lock_guard lock(frames.mutex);
    figures.frames_per_second = static_cast<double>(frames.completed.size()) / std::chrono::duration<double>(kRun).count();
    auto last = started;
    for (const auto at : frames.completed) {
      if (at - last > kFreeze) ++figures.freezes;
      last = at;
    }
  }
  figures.loop_late_ms = std::chrono::duration<double, std::milli>(loop.Longest()).count();
  // The attacker had every packet: each resend is a replay its SRTP drops.
  figures.resent_bytes = attacker.peer->RejectedPackets() * (kPacketSize + 10);
  attacker.WaitFor([&] {
    figures.attacker_received = attacker.received_bytes;
    return true;
  });
  attacker.link->Close();
  attacker.peer->Close();
  return figures;
}

}  // namespace

int main() {
  std::printf("%-6s %10s %8s %14s %14s %16s\n", "attack", "honest fps", "freezes", "loop late ms", "resent bytes",
              "attacker bytes");
  for (const std::string attack : {"none", "ssrc", "nack"}) {
    const Figures figures = Run(attack);
    std::printf("%-6s %10.1f %8d %14.1f %14llu %16llu\n", attack.c_str(), figures.frames_per_second, figures.freezes,
                figures.loop_late_ms, static_cast<unsigned long long>(figures.resent_bytes),
                static_cast<unsigned long long>(figures.attacker_received));
    std::fflush(stdout);
  }
  return 0;
}
