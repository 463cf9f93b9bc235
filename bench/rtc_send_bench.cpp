// The per-packet cost of sending a real share's packets on a connected link's
// tracks, beside anchors that do the least the same packets need. The mix is
// two seconds of a 720p30 6 Mbit/s share: a keyframe (SPS, PPS and four IDR
// slices, about 115 packets) then 59 frames of one or two P slices (about 20
// packets each), every slice's last packet short, and the AAC units due
// between the frames (48 kHz, 128 kbit/s), cut by the project's packetizers
// into packets of at most 1,200 bytes. Each benchmark sends the whole mix per
// iteration, unit by unit, with fresh sequence numbers:
//   BM_MixLibsrtpProtect         libsrtp2's srtp_protect with its own transforms, same profile and key
//   BM_MixProtect                our SRTP protect (SrtpSession)
//   BM_MixProtectThenSegmented   our protect, then per unit one sendmmsg of one UDP_SEGMENT message per
//                                run of equal sizes (short last), from a socket made as libnice makes a
//                                host candidate's to one on the same address with a viewer's buffers,
//                                which nobody reads (reader:0) or a thread drains one datagram per call
//                                (reader:1)
//   BM_MixSendMany               PeerLink::SendVideoPackets / SendAudioPackets (Track::sendMany: NACK ring,
//                                protect, segmented send) on a link to a viewer in another process,
//                                paused during the rounds (viewer_reads:0) or reading (viewer_reads:1)
// Every one copies each packet once before protecting it, as a sender must
// keep the plain packet. "s_per_packet" is the figure to compare; each
// repetition is one round, and the rounds run interleaved.
//
// Like with like. Viewer and anchor are on this machine, so the kernel does
// their receiving on the sender's time: each datagram is cut from its
// segmented message, looked up and queued, its reader woken, and the memory a
// reader consumed on another CPU comes back to the sender's CPU to be freed.
// A viewer reads through its loop and decrypts every packet, so its queue
// runs deep; a thread that only drains keeps it short; a socket nobody reads
// drops at once. These costs are the receiver's, which a sender does not pay
// when its viewer is on another machine, and they differ between receivers:
// on a busy machine a reading viewer cost the sender 0.1 to 0.5 us per packet
// more kernel time than a paused one, while sendMany to a paused viewer cost
// the kernel time of the anchor to a socket nobody reads, within 0.1 us. So
// the figure that compares sendMany with what its send needs is
// viewer_reads:0 against reader:0: neither receiver takes anything, and both
// sockets hold 1 MiB. The anchor's sending socket is made like the link's,
// since each message's route depends on it: bound to the interface's address,
// its sends tied to that interface (IP_UNICAST_IF, as libnice does), with a
// 1 MiB send buffer. (To an address of this machine, a socket tied to an
// interface gets a new route for every message rather than the kernel's
// cached one; a send to another machine does not pay that, but both here do.)
// viewer_reads:1 and reader:1 show what the receivers add; their ratio is not
// like with like.
//
// The link connects, and the anchors find an interface beside loopback, only
// inside a namespace like the tests' (a veth pair holding 198.18.0.1):
//   unshare --net sh -c 'ip link set lo up; ip link add lmd0 type veth peer name lmd1;
//     ip addr add 198.18.0.1/24 dev lmd0; ip link set lmd0 up; ip link set lmd1 up;
//     sysctl -qw net.ipv6.conf.all.disable_ipv6=1; build/release/bench/bench_rtc_send
//     --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//     --benchmark_format=json' > rounds.json
//   bench/rtc_send_ratios.py rounds.json
// which gives the ratios per round (repetition i of one against repetition i
// of another), the like-with-like pair's first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "allocation_counter.h"
#include "lomund/media/aac_rtp_packetizer.h"
#include "lomund/media/h264_rtp_packetizer.h"
#include "lomund/test/background_process.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/rtp_units.h"
#include "lomund/test/temp_dir.h"
#include "lomund/transport/rtp_ids.h"
#include "srtp_openssl_crypto.h"
#include "srtp_session.h"

namespace {

constexpr std::size_t kMaxPacketSize = 1200;
constexpr int kFramesPerSecond = 30;
constexpr int kFramesPerKeyframe = 2 * kFramesPerSecond;
constexpr std::size_t kBitsPerSecond = 6'000'000;
// A keyframe weighs about six P-frames.
constexpr std::size_t kKeyframeBytes = 135'000;
constexpr std::size_t kPFrameBytes =
    (kBitsPerSecond / 8 * kFramesPerKeyframe / kFramesPerSecond - kKeyframeBytes) / (kFramesPerKeyframe - 1);
constexpr int kAacUnitsPerSecond = 48000 / 1024;
constexpr std::size_t kAacUnitBytes = 128'000 / 8 / kAacUnitsPerSecond;
// The most datagrams of one unit: a keyframe's.
constexpr std::size_t kMaxUnitPackets = 256;

// One unit's packets: video packets go on the video track, audio ones on
// the audio track.
struct Unit {
  bool video = true;
  std::vector<std::vector<std::uint8_t>> packets;
};

using Mix = std::vector<Unit>;

void AppendNal(std::vector<std::uint8_t>& access_unit, std::uint8_t header, std::size_t size, std::mt19937& random) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  access_unit.insert(access_unit.end(), std::begin(kStartCode), std::end(kStartCode));
  access_unit.push_back(header);
  // Bytes that never form a start code.
  for (std::size_t i = 1; i < size; ++i) access_unit.push_back(static_cast<std::uint8_t>(0x10 + random() % 0xe0));
}

// `bytes` split into `slices` slices of uneven sizes.
void AppendSlices(std::vector<std::uint8_t>& access_unit, std::uint8_t header, std::size_t bytes, int slices,
                  std::mt19937& random) {
  std::size_t left = bytes;
  for (int i = slices; i > 1; --i) {
    const std::size_t share = left / static_cast<std::size_t>(i);
    const std::size_t size = share - share / 4 + random() % (share / 2);
    AppendNal(access_unit, header, size, random);
    left -= size;
  }
  AppendNal(access_unit, header, left, random);
}

std::vector<std::vector<std::uint8_t>> Packetize(auto& packetizer, const std::vector<std::uint8_t>& access_unit,
                                                std::uint32_t timestamp) {
  std::vector<std::vector<std::uint8_t>> packets;
  lomund::test::Packetize(packetizer, access_unit, timestamp, packets);
  return packets;
}

Mix MakeMix() {
  std::mt19937 random(7);
  lomund::media::H264RtpPacketizer video(
      {.payload_type = 96, .ssrc = lomund::transport::kVideoSsrc, .max_payload_size = kMaxPacketSize, .initial_sequence = 1});
  lomund::media::AacRtpPacketizer audio(
      {.payload_type = 97, .ssrc = lomund::transport::kAudioSsrc, .max_payload_size = kMaxPacketSize, .initial_sequence = 1});
  Mix mix;
  int audio_units = 0;
  for (int frame = 0; frame < kFramesPerKeyframe; ++frame) {
    std::vector<std::uint8_t> access_unit;
    if (frame == 0) {
      AppendNal(access_unit, 0x67, 25, random);  // SPS
      AppendNal(access_unit, 0x68, 6, random);   // PPS
      AppendSlices(access_unit, 0x65, kKeyframeBytes, 4, random);
    } else {
      const std::size_t size = kPFrameBytes - kPFrameBytes / 3 + random() % (kPFrameBytes * 2 / 3);
      AppendSlices(access_unit, 0x41, size, 1 + frame % 2, random);
    }
    mix.push_back({true, Packetize(video, access_unit, static_cast<std::uint32_t>(frame * 3000))});
    // The sound units that fell due during this frame.
    for (; audio_units * kFramesPerSecond < (frame + 1) * kAacUnitsPerSecond; ++audio_units) {
      std::vector<std::uint8_t> sound(kAacUnitBytes - 20 + random() % 40);
      for (auto& byte : sound) byte = static_cast<std::uint8_t>(random());
      mix.push_back({false, Packetize(audio, sound, static_cast<std::uint32_t>(audio_units * 1024))});
    }
  }
  return mix;
}

const Mix& TheMix() {
  static const Mix mix = MakeMix();
  return mix;
}

std::size_t PacketsOf(const Mix& mix) {
  std::size_t packets = 0;
  for (const Unit& unit : mix) packets += unit.packets.size();
  return packets;
}

// Gives every packet the next sequence number of its track, so that SRTP
// never sees one twice. The anchors and the link pay the same for it.
class Renumber {
 public:
  void operator()(Unit& unit) {
    std::uint16_t& next = unit.video ? video_ : audio_;
    for (auto& packet : unit.packets) {
      packet[2] = static_cast<std::uint8_t>(next >> 8);
      packet[3] = static_cast<std::uint8_t>(next++);
    }
  }

 private:
  std::uint16_t video_ = 0;
  std::uint16_t audio_ = 0;
};

// The calling thread's user and system CPU time so far.
struct ThreadTimes {
  double user = 0;
  double system = 0;

  static ThreadTimes Now() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec * 1e-6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
  }
};

// Seconds per packet, and their user and system shares since `start`.
void CountPackets(benchmark::State& state, std::size_t per_iteration, const ThreadTimes& start) {
  const ThreadTimes end = ThreadTimes::Now();
  const double packets = static_cast<double>(state.iterations() * per_iteration);
  state.counters["user_s_per_packet"] = (end.user - start.user) / packets;
  state.counters["system_s_per_packet"] = (end.system - start.system) / packets;
  state.counters["s_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * per_iteration),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["packets_per_mix"] = static_cast<double>(per_iteration);
}

lomund::rtc::SrtpMasterKey TheKey() {
  lomund::rtc::SrtpMasterKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// libsrtp2's own transforms, which srtp_init registers and InitialiseSrtp
// replaces by ours.
extern "C" const srtp_cipher_type_t srtp_aes_icm_128;
extern "C" const srtp_auth_type_t srtp_hmac;

// A libsrtp2 outbound session with libsrtp's own transforms: they stand in
// for ours while it is made (a session keeps the transforms it was made
// with), then ours come back for every other session.
class LibsrtpSession {
 public:
  LibsrtpSession() {
    lomund::rtc::InitialiseSrtp();
    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = ssrc_any_outbound;
    lomund::rtc::SrtpMasterKey key = TheKey();
    policy.key = key.data();
    policy.window_size = 1024;
    const bool made = srtp_replace_cipher_type(&srtp_aes_icm_128, SRTP_AES_ICM_128) == srtp_err_status_ok &&
                      srtp_replace_auth_type(&srtp_hmac, SRTP_HMAC_SHA1) == srtp_err_status_ok &&
                      srtp_create(&session_, &policy) == srtp_err_status_ok;
    if (!made) session_ = nullptr;
    if (srtp_replace_cipher_type(&lomund::rtc::kOpenSslAesIcm128, SRTP_AES_ICM_128) != srtp_err_status_ok ||
        srtp_replace_auth_type(&lomund::rtc::kOpenSslHmacSha1, SRTP_HMAC_SHA1) != srtp_err_status_ok) {
      std::abort();
    }
  }
  ~LibsrtpSession() {
    if (session_ != nullptr) srtp_dealloc(session_);
  }
  LibsrtpSession(const LibsrtpSession&) = delete;
  LibsrtpSession& operator=(const LibsrtpSession&) = delete;

  bool Protect(std::uint8_t* packet, std::size_t& length) {
    int size = static_cast<int>(length);
    if (session_ == nullptr || srtp_protect(session_, packet, &size) != srtp_err_status_ok) return false;
    length = static_cast<std::size_t>(size);
    return true;
  }

 private:
  srtp_t session_ = nullptr;
};

// Copies each packet of the mix into a buffer with trailer room and protects
// it there, then hands the unit's protected datagrams to `send`.
template <typename Protect, typename Send>
void ProtectMix(benchmark::State& state, Protect protect, Send send) {
  Mix mix = TheMix();
  Renumber renumber;
  std::vector<std::vector<std::uint8_t>> buffers(kMaxUnitPackets,
                                                 std::vector<std::uint8_t>(kMaxPacketSize + lomund::rtc::kSrtpTrailerRoom));
  std::vector<std::span<const std::uint8_t>> datagrams(kMaxUnitPackets);
  const ThreadTimes start = ThreadTimes::Now();
  for (auto _ : state) {
    for (Unit& unit : mix) {
      renumber(unit);
      for (std::size_t i = 0; i < unit.packets.size(); ++i) {
        const auto& packet = unit.packets[i];
        std::memcpy(buffers[i].data(), packet.data(), packet.size());
        std::size_t length = packet.size();
        if (!protect(buffers[i].data(), length)) state.SkipWithError("protect failed");
        datagrams[i] = {buffers[i].data(), length};
      }
      if (!send(std::span(datagrams).first(unit.packets.size()))) state.SkipWithError("send failed");
    }
  }
  CountPackets(state, PacketsOf(mix), start);
}

// The protection alone: the unit's datagrams go nowhere.
template <typename Protect>
void ProtectMixOnly(benchmark::State& state, Protect protect) {
  ProtectMix(state, protect, [](auto datagrams) {
    benchmark::DoNotOptimize(datagrams.data());
    return true;
  });
}

void BM_MixLibsrtpProtect(benchmark::State& state) {
  LibsrtpSession session;
  ProtectMixOnly(state, [&](std::uint8_t* packet, std::size_t& length) { return session.Protect(packet, length); });
}
BENCHMARK(BM_MixLibsrtpProtect);

void BM_MixProtect(benchmark::State& state) {
  const lomund::rtc::SrtpMasterKey key = TheKey();
  lomund::rtc::SrtpSession session(key, key, {});
  ProtectMixOnly(state, [&](std::uint8_t* packet, std::size_t& length) { return session.ProtectRtp(packet, length); });
}
BENCHMARK(BM_MixProtect);

// The buffers the ICE agent gives the link's socket.
constexpr int kLinkSocketBufferBytes = 1 << 20;

// Where libnice gathers a host candidate: the first IPv4 address of an
// interface that is up and not loopback, and that interface's index.
struct HostInterface {
  in_addr address{};
  unsigned index = 0;
};

std::optional<HostInterface> FindHostInterface() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<HostInterface> found;
  for (const ifaddrs* entry = all; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    found = HostInterface{reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr,
                          ::if_nametoindex(entry->ifa_name)};
  }
  ::freeifaddrs(all);
  return found;
}

// A UDP socket made as libnice makes a host candidate's (bound to the
// interface's address, its sends tied to that interface) with the link's send
// buffer, sending to one on the same address with the link's receive buffer.
// That one either never reads (the kernel drops what does not fit its buffer,
// after the sender paid for it), or a thread of its own drains it, which makes
// the kernel wake that thread as the datagrams arrive.
class PlainUdp {
 public:
  PlainUdp(const HostInterface& host, bool drained)
      : receiver_(::socket(AF_INET, SOCK_DGRAM, 0)), sender_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr = host.address;
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &kLinkSocketBufferBytes, sizeof kLinkSocketBufferBytes);
    ::bind(receiver_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    ::bind(sender_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    const int index = static_cast<int>(htonl(host.index));
    ::setsockopt(sender_, IPPROTO_IP, IP_UNICAST_IF, &index, sizeof index);
    ::setsockopt(sender_, SOL_SOCKET, SO_SNDBUF, &kLinkSocketBufferBytes, sizeof kLinkSocketBufferBytes);
    socklen_t length = sizeof address_;
    ::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address_), &length);
    if (drained) drain_ = std::thread([this] { Drain(); });
  }
  ~PlainUdp() {
    if (drain_.joinable()) {
      // An empty datagram wakes the drain, which then sees it should stop.
      stop_.store(true);
      ::sendto(sender_, nullptr, 0, 0, address(), sizeof address_);
      drain_.join();
    }
    ::close(sender_);
    ::close(receiver_);
  }
  PlainUdp(const PlainUdp&) = delete;
  PlainUdp& operator=(const PlainUdp&) = delete;

  int sender() const { return sender_; }
  sockaddr* address() { return reinterpret_cast<sockaddr*>(&address_); }

 private:
  // One datagram per call, as libnice reads on our own watch side.
  void Drain() {
    std::array<std::uint8_t, 1500> buffer;
    while (!stop_.load() && ::recv(receiver_, buffer.data(), buffer.size(), 0) >= 0) {
    }
  }

  int receiver_;
  int sender_;
  sockaddr_in address_{};
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

// One sendmmsg per unit: one message per run of datagrams of the first's
// size (the run's last may be shorter), segmented by the kernel.
class SegmentedSender {
 public:
  SegmentedSender(const HostInterface& host, bool drained) : udp_(host, drained) {}

  bool operator()(std::span<const std::span<const std::uint8_t>> datagrams) {
    std::size_t runs = 0;
    for (std::size_t at = 0; at < datagrams.size(); ++runs) {
      const std::size_t size = datagrams[at].size();
      std::size_t end = at + 1;
      while (end < datagrams.size() && end - at < 64 && datagrams[end].size() <= size) {
        if (datagrams[end++].size() < size) break;
      }
      for (std::size_t i = at; i < end; ++i) vectors_[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
      msghdr& message = messages_[runs].msg_hdr;
      message = {};
      message.msg_name = udp_.address();
      message.msg_namelen = sizeof(sockaddr_in);
      message.msg_iov = &vectors_[at];
      message.msg_iovlen = end - at;
      if (end - at > 1) {
        message.msg_control = controls_[runs].data();
        message.msg_controllen = controls_[runs].size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
      }
      at = end;
    }
    return ::sendmmsg(udp_.sender(), messages_.data(), static_cast<unsigned>(runs), 0) == static_cast<int>(runs);
  }

 private:
  PlainUdp udp_;
  std::array<iovec, kMaxUnitPackets> vectors_{};
  std::array<mmsghdr, kMaxUnitPackets> messages_{};
  struct alignas(cmsghdr) Control : std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> {};
  std::array<Control, kMaxUnitPackets> controls_{};
};

// Arg 0: to a socket nobody reads; 1: to one a thread drains.
void BM_MixProtectThenSegmented(benchmark::State& state) {
  const std::optional<HostInterface> host = FindHostInterface();
  if (!host) {
    state.SkipWithError("no interface beside loopback (run inside a test namespace)");
    return;
  }
  const lomund::rtc::SrtpMasterKey key = TheKey();
  lomund::rtc::SrtpSession session(key, key, {});
  SegmentedSender send(*host, state.range(0) != 0);
  ProtectMix(
      state, [&](std::uint8_t* packet, std::size_t& length) { return session.ProtectRtp(packet, length); },
      [&](auto datagrams) { return send(datagrams); });
}
BENCHMARK(BM_MixProtectThenSegmented)->ArgName("reader")->Arg(0)->Arg(1);

// The offerer alone in this process, as on a sharer's machine: the viewer is
// a process of its own, so its receiving does not share our loop or locks.
// Runs `sends` (which returns the packets refused) on the connected link,
// with the viewer paused meanwhile unless `viewer_reads`.
template <typename Sends>
void OnConnectedOfferer(benchmark::State& state, std::size_t per_iteration, bool viewer_reads, Sends sends) {
  using namespace std::chrono_literals;
  lomund::test::TempDir folder;
  lomund::test::LinkEvents events;
  auto offerer = lomund::transport::CreateOfferer({}, lomund::test::DefaultTrackSetup());
  events.Attach(*offerer);
  events.WaitFor([](const lomund::test::LinkEvents& e) { return !e.local_description.empty(); });
  lomund::test::WriteFile(folder / "offer.sdp", events.local_description);
  lomund::test::BackgroundProcess viewer({LOMUND_ANSWERER_PEER, (folder / "offer.sdp").string(),
                                          (folder / "answer.sdp").string()},
                                         folder / "viewer.log");
  for (int i = 0; i < 200 && !std::filesystem::exists(folder / "answer.sdp"); ++i) std::this_thread::sleep_for(50ms);
  try {
    offerer->SetRemoteDescription(lomund::test::ReadFile(folder / "answer.sdp"));
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  if (!events.WaitForState(lomund::transport::PeerState::connected)) {
    state.SkipWithError("the link did not connect (run inside a test namespace)");
    return;
  }
  std::int64_t refused = 0;
  const std::int64_t allocations_before = lomund::bench::AllocationCount();
  if (!viewer_reads) ::kill(viewer.pid(), SIGSTOP);
  const ThreadTimes start = ThreadTimes::Now();
  for (auto _ : state) refused += sends(*offerer);
  if (!viewer_reads) ::kill(viewer.pid(), SIGCONT);
  const double packets = static_cast<double>(state.iterations() * per_iteration);
  state.counters["allocs_per_packet"] =
      static_cast<double>(lomund::bench::AllocationCount() - allocations_before) / packets;
  state.counters["refused"] = static_cast<double>(refused);
  CountPackets(state, per_iteration, start);
  offerer->Close();
}

void BM_MixSendMany(benchmark::State& state) {
  Mix mix = TheMix();
  Renumber renumber;
  std::vector<std::vector<lomund::transport::PacketView>> views;
  for (const Unit& unit : mix) views.emplace_back(unit.packets.begin(), unit.packets.end());
  OnConnectedOfferer(state, PacketsOf(mix), state.range(0) != 0, [&](lomund::transport::PeerLink& link) {
    std::int64_t refused = 0;
    for (std::size_t i = 0; i < mix.size(); ++i) {
      renumber(mix[i]);
      const std::size_t sent = mix[i].video ? link.SendVideoPackets(views[i]) : link.SendAudioPackets(views[i]);
      refused += static_cast<std::int64_t>(views[i].size() - sent);
    }
    return refused;
  });
}
// Arg 0: the viewer paused during the rounds; 1: reading.
BENCHMARK(BM_MixSendMany)->ArgName("viewer_reads")->Arg(0)->Arg(1)->Iterations(200);

}  // namespace
