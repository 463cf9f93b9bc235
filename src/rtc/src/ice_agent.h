#pragma once
// One libnice agent with one stream of one component (bundle and rtcp-mux).
// Made, used and closed on the loop thread; Send and SelectedPair may be
// called from any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nice/agent.h>

#include "selected_path.h"

namespace lomund::rtc {

struct IceRelay {
  std::string address;  // numeric
  std::uint16_t port = 0;
  bool tcp = false;
  std::string username;
  std::string password;
};

struct IceSettings {
  bool controlling = false;
  bool relay_only = false;
  std::optional<std::pair<std::string, std::uint16_t>> stun;  // numeric address and port
  std::vector<IceRelay> relays;
};

struct IceCandidate {
  std::string line;  // "a=candidate:…" as libnice writes it
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  std::string address;
  std::uint16_t port = 0;
  bool ipv4 = true;
  std::uint32_t priority = 0;
};

enum class IceState { Checking, Connected, Failed };

struct IceEvents {
  std::function<void(const IceCandidate&)> candidate;
  std::function<void()> gathering_done;
  std::function<void(IceState)> state;
  std::function<void(std::span<const std::uint8_t>)> receive;
};

class IceAgent {
 public:
  IceAgent(const IceSettings& settings, IceEvents events);
  // Closes the agent (releasing TURN allocations) if Close was not called.
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  void Gather();
  std::string ufrag() const { return ufrag_; }
  std::string pwd() const { return pwd_; }
  // Gathered candidates the policy lets into the SDP, in gathering order.
  const std::vector<IceCandidate>& candidates() const { return candidates_; }

  // The peer's credentials and candidate lines ("a=candidate:…" or
  // "candidate:…"); a line libnice cannot read is skipped. Returns how many
  // were taken.
  std::size_t SetRemote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& lines);

  bool Send(std::span<const std::uint8_t> datagram);
  // Several datagrams, in order, in as few system calls as the path allows:
  // on a direct UDP path one sendmmsg whose messages the kernel segments
  // (UDP_SEGMENT), else libnice's multi-message send (a sendmmsg on a UDP
  // socket, one send per datagram through a relay). Returns how many, from
  // the first, went out.
  std::size_t SendMany(std::span<const std::span<const std::uint8_t>> datagrams);
  // The selected local and remote candidates as "a=candidate:…" lines.
  std::optional<std::pair<std::string, std::string>> SelectedPair();

  // Stops every event; the agent is released once libnice has closed it.
  void Close();

 private:
  static void OnCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer self);
  static void OnGatheringDone(NiceAgent* agent, guint stream, gpointer self);
  static void OnComponentState(NiceAgent* agent, guint stream, guint component, guint state, gpointer self);
  static void OnSelectedPair(NiceAgent* agent, guint stream, guint component, NiceCandidate* local,
                             NiceCandidate* remote, gpointer self);
  void EnlargeSocketBuffers();
  // SendMany for at most platform::net::kMaxSegmentedDatagrams, under agent_mutex_.
  std::size_t SendChunk(std::span<const std::span<const std::uint8_t>> datagrams);
  std::size_t SendThroughLibnice(std::span<const std::span<const std::uint8_t>> datagrams);
  static void OnReceive(NiceAgent* agent, guint stream, guint component, guint length, gchar* data, gpointer self);

  static constexpr guint kComponent = 1;

  bool relay_only_;
  IceEvents events_;
  // Guards agent_ against Close while another thread sends.
  mutable std::mutex agent_mutex_;
  NiceAgent* agent_ = nullptr;
  // Set once the kernel or the path refused UDP segmentation; guarded by agent_mutex_.
  bool segmentation_refused_ = false;
  // SendMany's direct path; read under agent_mutex_, marked changed by the
  // signal handlers without it.
  SelectedPath selected_path_;
  guint stream_ = 0;
  std::string ufrag_;
  std::string pwd_;
  std::vector<IceCandidate> candidates_;
  IceState reported_ = IceState::Checking;
  bool gathering_done_ = false;
};

}  // namespace lomund::rtc
