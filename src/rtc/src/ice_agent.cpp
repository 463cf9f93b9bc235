/*
 * Wraps one libnice agent that has a single stream and component. The constructor configures the
 * agent, copies its local credentials and connects signal handlers that turn libnice callbacks
 * into IceEvents; received datagrams are forwarded unchanged. Gather starts gathering, and
 * SetRemote hands over the peer's credentials and candidates. Send and SelectedPair use the agent
 * under agent_mutex_. Close disconnects every handler, clears agent_ under that lock so concurrent
 * senders see null, and leaves libnice to release the agent asynchronously.
 */
#include "ice_agent.h"

#include <utility>

#include <sys/socket.h>

#include "loop_thread.h"
#include "rtc_log.h"

namespace lomund::rtc {
namespace {

// A keyframe arrives as a burst of a hundred and more packets; the kernel's
// default receive buffer holds fewer, so the path's socket gets room for a
// few of them (the kernel caps it at net.core.rmem_max).
constexpr int kSocketBufferBytes = 1 << 20;
// libnice's own bound on its candidate lines is far below this; anything
// longer comes from a peer and is refused unread.
constexpr std::size_t kLongestCandidateLine = 1024;

// Strips trailing CR, LF and spaces so that a line cut from SDP parses; tabs and leading blanks
// are kept.
std::string NoTrailingBlanks(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

IceAgent::IceAgent(const IceSettings& settings, IceEvents events)
    : relay_only_(settings.relay_only), events_(std::move(events)) {
  // Consent is kept by libnice's keep-alive checks: a binding request about
  // every 5 s (0.8 to 1.2 times, drawn each time) on the selected pair, the
  // link failing only when none has been answered for 50 s. libnice's own
  // consent-freshness option is left off: it gives up 10 s after the last
  // answer and never resends a check, so two lost packets in a row would end
  // a healthy link.
  agent_ = nice_agent_new_full(LoopContext(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION);
  // STUN checks first resend after 500 ms, resend at most 3 times and are paced 25 ms apart. TCP
  // candidates and UPnP are off, and relay_only forces relayed paths.
  g_object_set(agent_, "controlling-mode", settings.controlling ? TRUE : FALSE, "ice-udp", TRUE, "ice-tcp", FALSE,
               "stun-initial-timeout", 500u, "stun-max-retransmissions", 3u, "stun-pacing-timer", 25u,
               "keepalive-conncheck", TRUE, "upnp", FALSE, "force-relay", settings.relay_only ? TRUE : FALSE, nullptr);
  if (settings.stun) {
    g_object_set(agent_, "stun-server", settings.stun->first.c_str(), "stun-server-port",
                 static_cast<guint>(settings.stun->second), nullptr);
  }
  // Relays are set per stream and component, so they can only be added once the stream exists.
  stream_ = nice_agent_add_stream(agent_, 1);
  for (const IceRelay& relay : settings.relays) {
    nice_agent_set_relay_info(agent_, stream_, kComponent, relay.address.c_str(), relay.port,
                              relay.username.c_str(), relay.password.c_str(),
                              relay.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP);
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  // If this fails, ufrag_ and pwd_ stay empty. g_free on a null pointer does nothing, so both
  // frees run either way.
  if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
    ufrag_ = ufrag;
    pwd_ = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(OnCandidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(OnGatheringDone), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(OnComponentState), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(OnSelectedPair), this);
  nice_agent_attach_recv(agent_, stream_, kComponent, LoopContext(), OnReceive, this);
}

IceAgent::~IceAgent() {
  Close();
}

void IceAgent::Gather() {
  // If gathering cannot start, gathering_done is reported at once so a waiting caller carries on
  // with no candidates. gathering_done_ then keeps the libnice signal from reporting it a second
  // time.
  if (agent_ != nullptr && !nice_agent_gather_candidates(agent_, stream_)) {
    RtcWarn("ICE gathering could not start");
    gathering_done_ = true;
    events_.gathering_done();
  }
}

std::size_t IceAgent::SetRemote(const std::string& ufrag, const std::string& pwd,
                                const std::vector<std::string>& lines) {
  // After Close nothing is taken and 0 is returned.
  if (agent_ == nullptr) return 0;
  nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
  GSList* parsed = nullptr;
  std::size_t taken = 0;
  for (const std::string& given : lines) {
    if (given.size() > kLongestCandidateLine) continue;
    // Example: "candidate:1 1 UDP …\r\n" becomes "a=candidate:1 1 UDP …" before parsing. A line
    // that already starts with "a=" is only trimmed.
    std::string line = NoTrailingBlanks(given.rfind("a=", 0) == 0 ? given : "a=" + given);
    NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
    if (candidate == nullptr) continue;
    // Puts every parsed candidate on the single component, whatever component id its line carried.
    candidate->component_id = kComponent;
    parsed = g_slist_append(parsed, candidate);
    ++taken;
  }
  // Candidates are set in one call and only when at least one parsed. The list is freed either
  // way, and g_slist_free_full on an empty list does nothing.
  if (parsed != nullptr) nice_agent_set_remote_candidates(agent_, stream_, kComponent, parsed);
  g_slist_free_full(parsed, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return taken;
}

bool IceAgent::Send(std::span<const std::uint8_t> datagram) {
  // The lock keeps Close from clearing agent_ in the middle of a send. A datagram counts as sent
  // only when libnice reports every byte, so a short or negative result gives false.
  std::lock_guard lock(agent_mutex_);
  if (agent_ == nullptr) return false;
  const gint sent = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(datagram.size()),
                                    reinterpret_cast<const gchar*>(datagram.data()));
  return sent == static_cast<gint>(datagram.size());
}

std::optional<std::pair<std::string, std::string>> IceAgent::SelectedPair() {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  std::lock_guard lock(agent_mutex_);
  if (agent_ == nullptr || !nice_agent_get_selected_pair(agent_, stream_, kComponent, &local, &remote)) {
    return std::nullopt;
  }
  gchar* local_line = nice_agent_generate_local_candidate_sdp(agent_, local);
  gchar* remote_line = nice_agent_generate_local_candidate_sdp(agent_, remote);
  std::optional<std::pair<std::string, std::string>> pair;
  // If either line cannot be generated, the result is nullopt rather than half a pair.
  if (local_line != nullptr && remote_line != nullptr) pair.emplace(local_line, remote_line);
  g_free(local_line);
  g_free(remote_line);
  return pair;
}

void IceAgent::Close() {
  if (agent_ == nullptr) return;
  // Handlers and the receive callback are detached before agent_ is cleared, so no later libnice
  // signal calls back into this object.
  g_signal_handlers_disconnect_by_data(agent_, this);
  nice_agent_attach_recv(agent_, stream_, kComponent, LoopContext(), nullptr, nullptr);
  NiceAgent* agent = nullptr;
  {
    std::lock_guard lock(agent_mutex_);
    // Clearing agent_ and dropping the cached path under the lock makes Send, SendMany and
    // SelectedPair on other threads see no agent rather than one being closed.
    agent = std::exchange(agent_, nullptr);
    selected_path_.Drop();
  }
  // The callback only drops the reference taken from agent_ and does not touch this object, which
  // may already be destroyed when the close completes.
  nice_agent_close_async(agent, [](GObject* closed, GAsyncResult*, gpointer) { g_object_unref(closed); }, nullptr);
}

void IceAgent::OnCandidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  // Filtered candidates never enter candidates_ or reach the candidate event: under relay_only
  // only relayed ones pass, and only UDP ones pass at all.
  if (self->relay_only_ && candidate->type != NICE_CANDIDATE_TYPE_RELAYED) return;
  if (candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  gchar* line = nice_agent_generate_local_candidate_sdp(agent, candidate);
  if (line == nullptr) return;
  IceCandidate made;
  made.line = line;
  g_free(line);
  made.type = candidate->type;
  gchar address[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&candidate->addr, address);
  made.address = address;
  made.port = static_cast<std::uint16_t>(nice_address_get_port(&candidate->addr));
  made.ipv4 = nice_address_ip_version(&candidate->addr) == 4;
  made.priority = candidate->priority;
  self->candidates_.push_back(made);
  self->events_.candidate(made);
}

void IceAgent::OnGatheringDone(NiceAgent*, guint, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  // Prevents a second report, including one after Gather has already reported a failed start.
  if (self->gathering_done_) return;
  self->gathering_done_ = true;
  self->events_.gathering_done();
}

void IceAgent::OnComponentState(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  // Any component state change invalidates the cached direct path, even one that leaves reported_
  // unchanged.
  self->selected_path_.Changed();
  IceState now = self->reported_;
  // CONNECTED and READY both map to Connected. Every other state except FAILED keeps the last
  // reported value, so once Connected the state stays Connected until FAILED.
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    now = IceState::Connected;
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    now = IceState::Failed;
  }
  if (now == self->reported_) return;
  self->reported_ = now;
  // Buffers are enlarged only on the transition into Connected, on the socket selected at that
  // moment.
  if (now == IceState::Connected) self->EnlargeSocketBuffers();
  self->events_.state(now);
}

void IceAgent::OnSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer data) {
  static_cast<IceAgent*>(data)->selected_path_.Changed();
}

void IceAgent::EnlargeSocketBuffers() {
  // The returned socket carries a reference, which is released after the two setsockopt calls.
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, kComponent);
  if (socket == nullptr) return;
  const int fd = g_socket_get_fd(socket);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  g_object_unref(socket);
}

void IceAgent::OnReceive(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self) {
  static_cast<IceAgent*>(self)->events_.receive({reinterpret_cast<const std::uint8_t*>(data), length});
}

}  // namespace lomund::rtc
