// One sharer sending 30 frames a second (8 RTP packets of 1,200 bytes each,
// 24 for a keyframe) to two viewers on links of their own: an honest one, and
// a second peer that attacks for 10 s. Side by side for each attack, the
// honest viewer's frames a second and freezes (no complete frame for 200 ms),
// how late the shared loop thread ran a task posted every 5 ms, the keyframes
// a second the sharer forced (every request of either link goes through the
// share's keyframe limiter), for the NACK flood the bytes resent to the
// attacker beside the bytes it received otherwise, and the resident memory of
// the attacked process before and after.
//   none     no attack
//   ssrc     3,000 authenticated RTCP receiver reports a second, each from a new
//            sender SSRC (protected before the memory figures)
//   nack     200 NACKs a second, each naming every packet the sharer stores
//   pli      1,000 PLIs a second
//   pending  100 viewers join a share that asks before admitting, then leave
//            (the pending viewers at most and after; memory of this process)
//   deep     a host message whose media nests 100,000 levels, then a join
//            (memory of lomund-signal-server, and its peak; whether it
//            still serves)
//   unread   a viewer that never reads while its host sends 200 KB offers,
//            at most 200 (memory of lomund-signal-server, and its peak)
// Names on the command line run only those attacks. The signal server runs
// as a child on 127.0.0.1. Everything connects only
// inside a namespace like the tests' (see rtc_send_bench.cpp for the commands).

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bare_transport.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/rtc/description.h"
#include "lomund/session/keyframe_limiter.h"
#include "lomund/session/share_session.h"
#include "lomund/test/background_process.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/signal_harness.h"
#include "lomund/test/stalled_signal_client.h"
#include "lomund/test/temp_dir.h"
#include "lomund/transport/peer_link.h"
#include "lomund/transport/rtp_ids.h"
#include "lomund/transport/share_credentials.h"
#include "lomund/transport/signal_client.h"
#include "loop_thread.h"
#include "peer_transport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace daemon = lomund::daemon;
namespace rtc = lomund::rtc;
namespace session = lomund::session;
namespace test = lomund::test;
namespace transport = lomund::transport;

constexpr auto kRun = 10s;
constexpr int kFramesPerSecond = 30;
constexpr int kPacketsPerFrame = 8;
constexpr int kPacketsPerKeyframe = 24;
constexpr std::size_t kPacketSize = 1200;
constexpr auto kFreeze = 200ms;

void Put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Resident memory of a process in MB, now (VmRSS) or at its peak (VmHWM),
// from /proc; 0 once it is gone.
double ResidentMb(pid_t pid, const std::string& field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// Runs `attack` every `step` until `stop`.
void Every(std::chrono::nanoseconds step, const std::atomic<bool>& stop, const std::function<void()>& attack) {
  auto next = Clock::now();
  while (!stop) {
    attack();
    next += step;
    std::this_thread::sleep_until(next);
  }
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
// Byte 12 of every packet holds how many packets its frame has.
struct FrameCount {
  std::mutex mutex;
  std::map<std::uint32_t, int> packets;  // by RTP timestamp
  std::vector<Clock::time_point> completed;

  void Packet(std::span<const std::uint8_t> packet) {
    const std::uint32_t timestamp = static_cast<std::uint32_t>(packet[4]) << 24 |
                                    static_cast<std::uint32_t>(packet[5]) << 16 |
                                    static_cast<std::uint32_t>(packet[6]) << 8 | packet[7];
    std::lock_guard lock(mutex);
    if (++packets[timestamp] == packet[12]) completed.push_back(Clock::now());
  }
};

// lomund-signal-server on a free port of 127.0.0.1.
class SignalServer {
 public:
  SignalServer()
      : port_(test::FreePort("127.0.0.1")),
        process_({LOMUND_SIGNAL_SERVER, "--listen", "127.0.0.1:" + std::to_string(port_), "--grace-ms", "0"},
                 dir_ / "server.log") {
    test::WaitForTcpListener("127.0.0.1", port_, 10s);
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/signal"; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  bool Running() { return process_.Running(); }

 private:
  test::TempDir dir_;
  std::uint16_t port_;
  test::BackgroundProcess process_;
};

// A raw WebSocket that has sent its first message.
std::unique_ptr<test::RawSignalSocket> Signal(const SignalServer& server, const nlohmann::json& first) {
  auto socket = std::make_unique<test::RawSignalSocket>();
  if (socket->Open(server.Url())) socket->Send(first);
  return socket;
}

// Whether a viewer joining `token` is told "joined".
bool Joins(const SignalServer& server, const std::string& token) {
  auto viewer = Signal(server, {{"type", "join"}, {"token", token}});
  const auto answer = viewer->NextOfType("joined", 5s);
  return answer.has_value();
}

struct Figures {
  double frames_per_second = 0;
  int freezes = 0;
  double loop_late_ms = 0;
  double keyframes_per_second = 0;
  std::uint64_t resent_bytes = 0;
  std::uint64_t attacker_received = 0;
  double rss_before_mb = 0;
  double rss_after_mb = 0;
  std::string note;
};

// What one attack does beside the stream: `start` before it, `attack` on a
// thread of its own until the stream ends, `finish` after it. Both ends take
// the memory figure, by default of this process.
struct Attack {
  std::function<void(Figures&)> start = [](Figures& figures) { figures.rss_before_mb = ResidentMb(::getpid()); };
  std::function<void(const std::atomic<bool>& stop)> attack = [](const std::atomic<bool>&) {};
  std::function<void(Figures&)> finish = [](Figures& figures) { figures.rss_after_mb = ResidentMb(::getpid()); };
};

// RTCP under the attacker's keys, `per_second` times a second.
Attack RtcpFlood(Attacker& attacker, int per_second, std::function<Bytes()> make) {
  Attack attack;
  attack.attack = [&attacker, per_second, make](const std::atomic<bool>& stop) {
    Every(std::chrono::nanoseconds(1'000'000'000 / per_second), stop,
          [&] { rtc::SendProtected(*attacker.peer, make(), /*rtcp=*/true); });
  };
  return attack;
}

// RTCP protected under the attacker's keys before the first memory figure,
// sent `per_second` times a second until all are sent. The attacker's libsrtp
// keeps a stream for every sender SSRC it protects; made up front, those
// streams are in both figures, so the difference is the sharer's.
Attack ProtectedFlood(Attacker& attacker, int per_second, std::vector<Bytes> reports) {
  auto datagrams = std::make_shared<std::vector<Bytes>>();
  Attack attack;
  attack.start = [&attacker, datagrams, reports = std::move(reports)](Figures& figures) {
    attacker.peer->WithOutbound([&](rtc::SrtpSession& srtp, const auto&) {
      for (const Bytes& report : reports) {
        Bytes datagram(report.size() + rtc::kSrtpTrailerRoom);
        std::copy(report.begin(), report.end(), datagram.begin());
        std::size_t length = report.size();
        if (!srtp.ProtectRtcp(datagram.data(), length)) return false;
        datagram.resize(length);
        datagrams->push_back(std::move(datagram));
      }
      return true;
    });
    figures.rss_before_mb = ResidentMb(::getpid());
  };
  attack.attack = [&attacker, per_second, datagrams](const std::atomic<bool>& stop) {
    std::size_t next = 0;
    Every(std::chrono::nanoseconds(1'000'000'000 / per_second), stop, [&] {
      if (next == datagrams->size()) return;
      attacker.peer->WithOutbound(
          [&](rtc::SrtpSession&, const auto& send) { return send((*datagrams)[next++]); });
    });
  };
  return attack;
}

// 100 viewers join a share that asks before admitting; once all have
// joined, they leave.
Attack PendingJoins(const std::shared_ptr<SignalServer>& server) {
  struct State {
    daemon::FrameBus frames;
    transport::ShareCredentials credentials = transport::NewShareCredentials();
    std::unique_ptr<transport::SignalClient> host;
    std::unique_ptr<session::ShareSession> session;
    std::atomic<std::size_t> most_pending{0};
  };
  auto state = std::make_shared<State>();
  Attack attack;
  attack.start = [server, state](Figures& figures) {
    state->host = transport::CreateHostSignalClient(
        {server->Url(), state->credentials.token, state->credentials.secret, "", "", transport::StreamMedia{}});
    state->session = std::make_unique<session::ShareSession>(
        state->host.get(), &state->frames, nullptr, transport::PeerConfig{}, test::DefaultTrackSetup(), 48000,
        session::ShareSessionOptions{.ask_before_admitting = true});
    state->session->Start();
    state->host->Start();
    for (int i = 0; i < 200 && !state->host->IsRegistered(); ++i) std::this_thread::sleep_for(50ms);
    figures.rss_before_mb = ResidentMb(::getpid());
  };
  attack.attack = [server, state](const std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<test::RawSignalSocket>> viewers;
    const auto note_pending = [&] {
      state->most_pending = std::max(state->most_pending.load(), state->session->PendingViewers().size());
    };
    for (int i = 0; i < 100 && !stop; ++i) {
      viewers.push_back(Signal(*server, {{"type", "join"},
                                         {"token", state->credentials.token},
                                         {"identity", "usr_" + std::to_string(i)},
                                         {"displayName", "viewer " + std::to_string(i)}}));
      note_pending();
    }
    std::this_thread::sleep_for(500ms);
    note_pending();
    viewers.clear();
  };
  attack.finish = [state](Figures& figures) {
    figures.rss_after_mb = ResidentMb(::getpid());
    figures.note = "pending at most " + std::to_string(state->most_pending.load()) + ", after " +
                   std::to_string(state->session->PendingViewers().size());
    state->session->Stop();
    state->host->Stop();
  };
  return attack;
}

// The server's memory before and after, and whether it still serves.
void ServerFigures(Attack& attack, const std::shared_ptr<SignalServer>& server) {
  attack.start = [server](Figures& figures) { figures.rss_before_mb = ResidentMb(server->pid()); };
  attack.finish = [server, finish = attack.finish](Figures& figures) {
    finish(figures);
    figures.rss_after_mb = ResidentMb(server->pid());
    figures.note = fmt::format("peak {:.1f} MB{}{}", ResidentMb(server->pid(), "VmHWM:"),
                               figures.note.empty() ? "" : ", ", figures.note);
    const std::string token = transport::NewShareCredentials().token;
    auto host = Signal(*server, {{"type", "host"}, {"token", token}, {"secret", "S"}});
    const bool serves = server->Running() && host->NextOfType("hosting", 5s) && Joins(*server, token);
    figures.note += serves ? ", server serves" : ", SERVER GONE";
  };
}

// A host message whose media nests 100,000 levels, then a join of its token.
Attack DeepJson(const std::shared_ptr<SignalServer>& server) {
  Attack attack;
  attack.attack = [server](const std::atomic<bool>&) {
    constexpr std::size_t kLevels = 100'000;
    test::RawSignalSocket deep;
    if (!deep.Open(server->Url())) return;
    deep.SendText(R"({"type":"host","token":"DEEP","secret":"S","media":)" + std::string(kLevels, '[') +
                  std::string(kLevels, ']') + "}");
    std::this_thread::sleep_for(300ms);
    auto viewer = Signal(*server, {{"type", "join"}, {"token", "DEEP"}});
    viewer->Next(2s);
  };
  ServerFigures(attack, server);
  return attack;
}

// A viewer that never reads while its host sends 200 KB offers to it, 20 a
// second, at most 200 (40 MB).
Attack Unread(const std::shared_ptr<SignalServer>& server) {
  auto peer_gone = std::make_shared<std::atomic<bool>>(false);
  Attack attack;
  attack.attack = [server, peer_gone](const std::atomic<bool>& stop) {
    const std::string token = transport::NewShareCredentials().token;
    auto host = Signal(*server, {{"type", "host"}, {"token", token}, {"secret", "S"}});
    if (!host->NextOfType("hosting")) return;
    const test::StalledSignalClient viewer(server->port(), {{"type", "join"}, {"token", token}});
    const auto peer = host->NextOfType("peer");
    if (!peer) return;
    const std::string sdp(200 * 1024, 'v');
    int sent = 0;
    Every(50ms, stop, [&] {
      if (sent++ < 200) host->Send({{"type", "offer"}, {"peer", (*peer)["peer"]}, {"sdp", sdp}});
    });
    *peer_gone = host->NextOfType("peer-gone", 1s).has_value();
  };
  attack.finish = [peer_gone](Figures& figures) {
    figures.note = *peer_gone ? "stalled viewer closed" : "stalled viewer still open";
  };
  ServerFigures(attack, server);
  return attack;
}

Bytes Pli() {
  Bytes packet = {0x81, 206, 0, 2};
  Put32(packet, 1);
  Put32(packet, transport::kVideoSsrc);
  return packet;
}

Figures Run(const std::string& name) {
  Figures figures;
  test::LinkPair honest;
  Attacker attacker;
  if (!honest.WaitConnected() || !attacker.Connect()) {
    std::fprintf(stderr, "the links did not connect (run inside a test namespace)\n");
    return figures;
  }
  FrameCount frames;
  honest.answerer->OnVideoPacket([&](transport::PacketView packet) { frames.Packet(packet); });

  // Every keyframe request of both links goes through the share's limiter.
  std::atomic<bool> keyframe_next{false};
  std::atomic<int> keyframes{0};
  session::KeyframeLimiter limiter([&] { keyframe_next = true; }, lomund::MakeSystemClock());
  honest.offerer->OnKeyframeRequest([&] { limiter.Request(); });
  attacker.link->OnKeyframeRequest([&] { limiter.Request(); });

  std::atomic<std::uint16_t> newest{0};
  std::shared_ptr<SignalServer> server;
  Attack attack;
  if (name == "ssrc") {
    constexpr int kPerSecond = 3000;
    std::vector<Bytes> reports;
    for (std::uint32_t sender = 0x20000000; reports.size() < kPerSecond * kRun.count(); ++sender) {
      Bytes& packet = reports.emplace_back(Bytes{0x80, 201, 0, 1});
      Put32(packet, sender);
    }
    attack = ProtectedFlood(attacker, kPerSecond, std::move(reports));
  } else if (name == "nack") {
    attack = RtcpFlood(attacker, 200, [&newest] {
      // The 512 packets the sharer stores: up to the newest it sent.
      Bytes packet = {0x81, 205, 0, 2 + 31};
      Put32(packet, 1);
      Put32(packet, transport::kVideoSsrc);
      const auto first = static_cast<std::uint16_t>(newest.load() - 511);
      for (int fci = 0; fci < 31; ++fci) {
        const auto pid = static_cast<std::uint16_t>(first + 17 * fci);
        packet.insert(packet.end(), {static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid), 0xFF, 0xFF});
      }
      return packet;
    });
  } else if (name == "pli") {
    attack = RtcpFlood(attacker, 1000, Pli);
  } else if (name != "none") {
    server = std::make_shared<SignalServer>();
    if (name == "pending") attack = PendingJoins(server);
    if (name == "deep") attack = DeepJson(server);
    if (name == "unread") attack = Unread(server);
  }
  attack.start(figures);
  LoopWatch loop;

  std::atomic<bool> stop{false};
  std::thread attacking([&] { attack.attack(stop); });

  const auto started = Clock::now();
  std::uint16_t sequence = 0;
  for (int frame = 0; Clock::now() - started < kRun; ++frame) {
    limiter.Poll();
    const bool keyframe = frame == 0 || keyframe_next.exchange(false);
    if (keyframe && frame > 0) ++keyframes;
    const int count = keyframe ? kPacketsPerKeyframe : kPacketsPerFrame;
    std::vector<Bytes> packets;
    for (int i = 0; i < count; ++i, ++sequence) {
      Bytes& packet = packets.emplace_back(test::MakeRtpPacket(sequence, transport::kVideoSsrc, kPacketSize));
      const std::uint32_t timestamp = static_cast<std::uint32_t>(frame) * 3000;
      for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * b));
      packet[12] = static_cast<std::uint8_t>(count);
      if (i == count - 1) packet[1] |= 0x80;
    }
    // A frame's packets go out together, as the share's sender sends them.
    const std::vector<transport::PacketView> views(packets.begin(), packets.end());
    honest.offerer->SendVideoPackets(views);
    attacker.link->SendVideoPackets(views);
    newest = static_cast<std::uint16_t>(sequence - 1);
    std::this_thread::sleep_until(started + (frame + 1) * std::chrono::microseconds(1'000'000 / kFramesPerSecond));
  }
  stop = true;
  attacking.join();
  std::this_thread::sleep_for(300ms);
  attack.finish(figures);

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
  figures.keyframes_per_second = keyframes / std::chrono::duration<double>(kRun).count();
  // The attacker had every packet: each resend is a replay its SRTP drops.
  figures.resent_bytes = attacker.peer->RejectedPackets() * (kPacketSize + 10);
  attacker.WaitFor([&] {
    figures.attacker_received = attacker.received_bytes;
    return true;
  });
  honest.offerer->OnKeyframeRequest([] {});
  attacker.link->OnKeyframeRequest([] {});
  attacker.link->Close();
  attacker.peer->Close();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> attacks = {"none", "ssrc", "nack", "pli", "pending", "deep", "unread"};
  if (argc > 1) attacks.assign(argv + 1, argv + argc);
  std::printf("%-8s %10s %8s %13s %12s %13s %14s %10s %10s  %s\n", "attack", "honest fps", "freezes", "loop late ms",
              "keyframes/s", "resent bytes", "attacker bytes", "rss MB at", "rss MB end", "");
  for (const std::string& attack : attacks) {
    const Figures figures = Run(attack);
    std::printf("%-8s %10.1f %8d %13.1f %12.2f %13llu %14llu %10.1f %10.1f  %s\n", attack.c_str(),
                figures.frames_per_second, figures.freezes, figures.loop_late_ms, figures.keyframes_per_second,
                static_cast<unsigned long long>(figures.resent_bytes),
                static_cast<unsigned long long>(figures.attacker_received), figures.rss_before_mb,
                figures.rss_after_mb, figures.note.c_str());
    std::fflush(stdout);
  }
  return 0;
}
