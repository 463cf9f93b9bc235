// Our ICE agent as the controlled side against plain libnice agents that the
// test drives as the peer: where SendMany's datagrams go once the peer has
// moved the selected pair to another address.
#include "ice_agent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nice/agent.h>

#include "bare_transport.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/wait.h"
#include "loop_thread.h"

namespace lomund::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "198.18.0.1 40000" out of "a=candidate:1 1 UDP 2015363327 198.18.0.1 40000 typ host".
std::string AddressAndPort(const std::string& line) {
  std::istringstream words(line);
  std::string skipped;
  std::string address;
  std::string port;
  for (int i = 0; i < 4; ++i) words >> skipped;
  words >> address >> port;
  return address + " " + port;
}

// Runs `work` on the loop thread, where the agents live, and waits for it.
void OnLoop(const std::function<void()>& work) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  PostToLoop([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

// A plain libnice agent on the loop: controlling, nominating every pair it
// checks, keeping what it receives.
class PlainPeer : public Watched {
 public:
  // On the loop thread. Credentials given are taken instead of its own.
  explicit PlainPeer(const std::string& ufrag = {}, const std::string& pwd = {}) {
    agent_ = nice_agent_new_full(LoopContext(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    g_object_set(agent_, "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    stream_ = nice_agent_add_stream(agent_, 1);
    if (!ufrag.empty()) nice_agent_set_local_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(OnGathered), this);
    nice_agent_attach_recv(agent_, stream_, 1, LoopContext(), OnReceive, this);
    nice_agent_gather_candidates(agent_, stream_);
  }
  // On the loop thread.
  ~PlainPeer() {
    g_signal_handlers_disconnect_by_data(agent_, this);
    nice_agent_attach_recv(agent_, stream_, 1, LoopContext(), nullptr, nullptr);
    nice_agent_close_async(agent_, [](GObject* closed, GAsyncResult*, gpointer) { g_object_unref(closed); }, nullptr);
  }

  bool gathered = false;
  std::vector<Bytes> received;

  // On the loop thread, once gathered.
  std::pair<std::string, std::string> Credentials() const {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    std::pair<std::string, std::string> credentials(ufrag, pwd);
    g_free(ufrag);
    g_free(pwd);
    return credentials;
  }
  std::vector<std::string> CandidateLines() const {
    std::vector<std::string> lines;
    GSList* candidates = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* item = candidates; item != nullptr; item = item->next) {
      gchar* line = nice_agent_generate_local_candidate_sdp(agent_, static_cast<NiceCandidate*>(item->data));
      lines.emplace_back(line);
      g_free(line);
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return lines;
  }
  // Starts checking towards `ice` (on the loop thread).
  void CheckTowards(const IceAgent& ice) {
    nice_agent_set_remote_credentials(agent_, stream_, ice.ufrag().c_str(), ice.pwd().c_str());
    GSList* parsed = nullptr;
    for (const IceCandidate& candidate : ice.candidates()) {
      NiceCandidate* remote = nice_agent_parse_remote_candidate_sdp(agent_, stream_, candidate.line.c_str());
      if (remote != nullptr) parsed = g_slist_append(parsed, remote);
    }
    nice_agent_set_remote_candidates(agent_, stream_, 1, parsed);
    g_slist_free_full(parsed, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }

 private:
  static void OnGathered(NiceAgent*, guint, gpointer self) {
    auto* peer = static_cast<PlainPeer*>(self);
    peer->Note([&] { peer->gathered = true; });
  }
  static void OnReceive(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self) {
    auto* peer = static_cast<PlainPeer*>(self);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    peer->Note([&] { peer->received.emplace_back(bytes, bytes + length); });
  }

  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
};

struct AgentSeen : Watched {
  bool gathered = false;
  bool connected = false;
};

class IceAgentAgainstPlainPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    LOMUND_REQUIRE_TEST_NAMESPACE();
    OnLoop([&] {
      IceEvents events;
      events.candidate = [](const IceCandidate&) {};
      events.gathering_done = [this] { seen_.Note([&] { seen_.gathered = true; }); };
      events.state = [this](IceState state) { seen_.Note([&] { seen_.connected = state == IceState::Connected; }); };
      events.receive = [](std::span<const std::uint8_t>) {};
      ice_ = std::make_unique<IceAgent>(IceSettings{}, std::move(events));
      ice_->Gather();
    });
    ASSERT_TRUE(seen_.WaitFor([&] { return seen_.gathered; }));
  }

  void TearDown() override {
    OnLoop([&] {
      ice_.reset();
      peers_.clear();
    });
  }

  PlainPeer& AddPeer(const std::string& ufrag = {}, const std::string& pwd = {}) {
    OnLoop([&] { peers_.push_back(std::make_unique<PlainPeer>(ufrag, pwd)); });
    PlainPeer& peer = *peers_.back();
    EXPECT_TRUE(peer.WaitFor([&] { return peer.gathered; }));
    return peer;
  }

  // Whether `peer` received exactly `datagrams`, waited for with a bound.
  static bool Got(PlainPeer& peer, const std::vector<Bytes>& datagrams) {
    return peer.WaitFor([&] { return peer.received == datagrams; });
  }

  std::size_t SendMany(const Bytes& datagram) {
    const std::span<const std::uint8_t> view(datagram);
    return ice_->SendMany({&view, 1});
  }

  AgentSeen seen_;
  std::unique_ptr<IceAgent> ice_;
  std::vector<std::unique_ptr<PlainPeer>> peers_;
};

// The first peer reaches us only as peer-reflexive (we never get its
// candidates); a second one with the same credentials then offers a host
// candidate, whose pair ranks higher, and nominates it.
TEST_F(IceAgentAgainstPlainPeers, AfterANewSelectedPairSendsGoToItsAddress) {
  PlainPeer& first = AddPeer();
  std::pair<std::string, std::string> credentials;
  OnLoop([&] {
    credentials = first.Credentials();
    ice_->SetRemote(credentials.first, credentials.second, {});
    first.CheckTowards(*ice_);
  });
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.connected; }));
  const Bytes before = {0x80, 1, 2, 3};
  ASSERT_EQ(SendMany(before), 1u);
  ASSERT_TRUE(Got(first, {before}));

  PlainPeer& second = AddPeer(credentials.first, credentials.second);
  std::vector<std::string> second_lines;
  OnLoop([&] {
    second_lines = second.CandidateLines();
    ice_->SetRemote(credentials.first, credentials.second, second_lines);
    second.CheckTowards(*ice_);
  });
  ASSERT_FALSE(second_lines.empty());
  ASSERT_TRUE(test::WaitUntil([&] {
    const auto pair = ice_->SelectedPair();
    return pair && AddressAndPort(pair->second) == AddressAndPort(second_lines.front());
  }));
  // libnice reports the new pair on the loop as it finishes selecting it.
  OnLoop([] {});

  const Bytes after = {0x80, 4, 5, 6};
  ASSERT_EQ(SendMany(after), 1u);
  EXPECT_TRUE(Got(second, {after}));
  first.Note([&] { EXPECT_EQ(first.received, std::vector<Bytes>{before}) << "nothing more on the old pair"; });
}

}  // namespace
}  // namespace lomund::rtc
