// Admission, removal and rates of the share session, with a recording signal
// client and real offering peer links (inside the test namespace).

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/session/share_session.h"
#include "lomund/test/link_pair.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/test_namespace.h"
#include "lomund/test/wait.h"
#include "recording_signal_client.h"

namespace lomund::session {
namespace {

using lomund::test::LogCapture;
using lomund::test::WaitUntil;
using test::RecordingSignalClient;
using transport::PeerIdentity;

// Each test gets one recording client and a pair of buses shared by the sessions it makes;
// reported_ collects every pending-viewer callback.
class ShareSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { LOMUND_REQUIRE_TEST_NAMESPACE(); }

  // A session on the recording client, asking or admitting everyone.
  std::unique_ptr<ShareSession> MakeSession(bool ask, std::set<std::string> allowlist = {}) {
    ShareSessionOptions options;
    options.ask_before_admitting = ask;
    options.on_viewer_pending = [this](const std::string& peer, const PeerIdentity& identity) {
      reported_.push_back({peer, identity.userId, identity.displayName});
    };
    // The session holds pointers to the fixture's client and buses. Those members outlive it,
    // because the test body's locals are destroyed before the fixture.
    auto session = std::make_unique<ShareSession>(&signal_, &frames_, &audio_, transport::PeerConfig{},
                                                  lomund::test::DefaultTrackSetup(), 48000, std::move(options));
    session->SetAllowlist(std::move(allowlist));
    session->Start();
    return session;
  }

  // True once an offer to peer that carries an m=video section has been recorded, within
  // WaitUntil's default wait.
  bool OfferSentTo(const std::string& peer) {
    return WaitUntil([&] {
      for (const auto& [to, sdp] : signal_.Offers()) {
        if (to == peer && sdp.find("m=video") != std::string::npos) return true;
      }
      return false;
    });
  }

  RecordingSignalClient signal_;
  daemon::FrameBus frames_;
  daemon::AudioBus audio_;
  std::vector<PendingViewer> reported_;  // the signalling thread is the test's own here
};

// One admission rule: the ask option and allowlist, the announced identity, whether the peer is
// admitted at once, whether it is marked allowlisted, and the one log line it must produce exactly
// once.
struct AdmissionCase {
  const char* name;
  bool ask;
  std::set<std::string> allowlist;
  PeerIdentity identity;
  bool admitted;
  bool allowlisted;
  const char* log_line;
};

TEST_F(ShareSessionTest, AdmissionTable) {
  // Without asking, everyone is admitted and no one is marked allowlisted. With asking, only a
  // user id found in the allowlist by exact comparison admits, and the log names the display name,
  // or the user id when the name is empty. An empty id is held even when the empty string is
  // listed.
  const AdmissionCase cases[] = {
      {"everyone", false, {}, {"usr_a", "Alice"}, true, false, "peer=p1 offering"},
      {"everyone, even listed", false, {"usr_a"}, {"usr_a", "Alice"}, true, false, "peer=p1 offering"},
      {"listed with a name", true, {"usr_a"}, {"usr_a", "Alice"}, true, true, "peer=p1 allowlisted id=Alice"},
      {"listed without a name", true, {"usr_a"}, {"usr_a", ""}, true, true, "peer=p1 allowlisted id=usr_a"},
      {"not listed", true, {"usr_a"}, {"usr_b", "Bob"}, false, false, "peer=p1 pending"},
      {"case differs", true, {"usr_a"}, {"USR_A", "Alice"}, false, false, "peer=p1 pending"},
      {"empty id, empty listed", true, {""}, {"", "Nobody"}, false, false, "peer=p1 pending"},
  };
  for (const AdmissionCase& row : cases) {
    SCOPED_TRACE(row.name);
    reported_.clear();
    LogCapture log;
    auto session = MakeSession(row.ask, row.allowlist);
    // AnnouncePeer runs the session's handler on this thread, so the checks below need no waiting.
    signal_.AnnouncePeer("p1", row.identity);
    if (row.admitted) {
      ASSERT_EQ(session->ViewerCount(), 1u);
      const std::vector<ViewerInfo> viewers = session->Viewers();
      EXPECT_EQ(viewers[0].peer, "p1");
      EXPECT_EQ(viewers[0].user_id, row.identity.userId);
      EXPECT_EQ(viewers[0].display_name, row.identity.displayName);
      EXPECT_EQ(viewers[0].allowlisted, row.allowlisted);
      // The viewer stays at connecting because no answer is ever handed over, yet the offer must
      // already have gone out.
      EXPECT_EQ(viewers[0].state, transport::PeerState::connecting);
      EXPECT_TRUE(OfferSentTo("p1"));
      EXPECT_TRUE(session->PendingViewers().empty());
      EXPECT_TRUE(reported_.empty());
    } else {
      EXPECT_EQ(session->ViewerCount(), 0u);
      ASSERT_EQ(session->PendingViewers().size(), 1u);
      EXPECT_EQ(session->PendingViewers()[0].display_name, row.identity.displayName);
      ASSERT_EQ(reported_.size(), 1u);
      EXPECT_EQ(reported_[0].peer, "p1");
      EXPECT_EQ(reported_[0].user_id, row.identity.userId);
    }
    // The session is destroyed before the log is counted, so whatever it writes on the way down is
    // counted too.
    session.reset();
    EXPECT_EQ(log.Count(row.log_line), 1) << log.text();
  }
}

// A second announcement of a waiting peer replaces its identity in place and reports it again.
// Admitting it by hand leaves it not allowlisted.
TEST_F(ShareSessionTest, APeerAnnouncedAgainWhilePendingIsReportedAgain) {
  auto session = MakeSession(true);
  signal_.AnnouncePeer("p7", {"usr_x", "First"});
  signal_.AnnouncePeer("p7", {"usr_x", "Second"});
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[1].display_name, "Second");
  const std::vector<PendingViewer> pending = session->PendingViewers();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].display_name, "Second");

  session->AdmitPending("p7");
  EXPECT_TRUE(session->PendingViewers().empty());
  ASSERT_EQ(session->ViewerCount(), 1u);
  EXPECT_FALSE(session->Viewers()[0].allowlisted);
  EXPECT_TRUE(OfferSentTo("p7"));
  session->AdmitPending("p7");  // no longer pending: nothing
  EXPECT_EQ(session->ViewerCount(), 1u);
}

// Viewers that join and leave, or just keep joining, never pile up as
// questions to the user: at most 16 wait, newcomers beyond are refused, and
// one that leaves makes room.
TEST_F(ShareSessionTest, AtMostSixteenWaitAndLeavingMakesRoom) {
  LogCapture log;
  auto session = MakeSession(true);
  // Peers p00 to p19: the first 16 fill the waiting list in order, so p15 is last. p16 to p19 are
  // each denied through the signal client and logged.
  for (int n = 0; n < 20; ++n) signal_.AnnouncePeer(fmt::format("p{:02}", n), {"usr_x", "Someone"});
  ASSERT_EQ(session->PendingViewers().size(), 16u);
  EXPECT_EQ(session->PendingViewers().back().peer, "p15");
  EXPECT_EQ(reported_.size(), 16u);
  EXPECT_EQ(signal_.Denied(), (std::vector<std::string>{"p16", "p17", "p18", "p19"}));
  EXPECT_EQ(log.Count("refused, 16 already waiting"), 4) << log.text();

  // One already waiting may be announced again; a newcomer still may not.
  signal_.AnnouncePeer("p03", {"usr_y", "Again"});
  signal_.AnnouncePeer("p20", {"usr_z", "New"});
  // Index 3 is still p03: a repeat announcement keeps its place and changes only the identity.
  EXPECT_EQ(session->PendingViewers()[3].display_name, "Again");
  EXPECT_EQ(signal_.Denied().size(), 5u);

  // 300 that come and go leave nothing behind.
  signal_.ReportGone("p03");
  // With p03 gone, 15 wait, so each of the 300 fits as the sixteenth and leaves again at once. The
  // list ends at 15, and no further denial is sent.
  for (int n = 100; n < 400; ++n) {
    const std::string peer = fmt::format("p{}", n);
    signal_.AnnouncePeer(peer, {"", ""});
    signal_.ReportGone(peer);
  }
  EXPECT_EQ(session->PendingViewers().size(), 15u);
  EXPECT_EQ(signal_.Denied().size(), 5u);
  EXPECT_EQ(session->ViewerCount(), 0u);
}

TEST_F(ShareSessionTest, NothingIsAdmittedBeforeStartOrAfterStop) {
  ShareSession idle(&signal_, &frames_, nullptr, {}, lomund::test::DefaultTrackSetup(), 48000);
  // A session that was never started ignores Admit, and its handlers stay absent until Start
  // installs them.
  idle.Admit("p1", {}, false);
  EXPECT_EQ(idle.ViewerCount(), 0u);
  EXPECT_FALSE(signal_.Installed());

  auto session = MakeSession(false);
  EXPECT_TRUE(signal_.Installed());
  session->Admit("p2", {}, false);
  EXPECT_EQ(session->ViewerCount(), 1u);
  // Stop drops admitted viewers at once, without a Sweep, and later Admit calls are ignored.
  session->Stop();
  EXPECT_EQ(session->ViewerCount(), 0u);
  session->Admit("p3", {}, false);
  EXPECT_EQ(session->ViewerCount(), 0u);
}

TEST_F(ShareSessionTest, AnAnswerForAnUnknownPeerIsIgnored) {
  LogCapture log;
  auto session = MakeSession(false);
  // No viewer p9 exists, so its answer is only logged as arriving after departure.
  signal_.HandAnswer("p9", "v=0\r\n");
  session->Admit("p1", {}, false);
  signal_.HandAnswer("p1", "not an answer");  // the link refuses it; the viewer stays
  EXPECT_EQ(session->ViewerCount(), 1u);
  session.reset();
  EXPECT_EQ(log.Count("peer=p9 answer after departure"), 1);
  EXPECT_EQ(log.Count("peer=p1 SetRemoteDescription failed"), 1) << log.text();
}

TEST_F(ShareSessionTest, AFloodOfBadAnswersWritesAFewLines) {
  LogCapture log(LogLevel::Warn);
  auto session = MakeSession(false);
  session->Admit("p1", {}, false);
  // 2000 rejected answers keep the viewer but must give between 1 and 10 warning lines, so repeats
  // of the same failure are held back.
  for (int i = 0; i < 2'000; ++i) signal_.HandAnswer("p1", "not an answer");
  EXPECT_EQ(session->ViewerCount(), 1u);
  session.reset();
  const int lines = log.Count("SetRemoteDescription failed");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 10) << "of 2000 bad answers";
}

enum class Action { Deny, Disconnect, MarkGone };
enum class Standing { Pending, Admitted };

// What one removal does to one peer: whether Deny reaches the signal client, which line is logged,
// whether the peer stays waiting, and whether Sweep then drops an admitted viewer.
struct RemovalCase {
  Action action;
  Standing standing;
  bool deny_sent;
  const char* log_line;  // null: nothing logged for the action
  bool still_pending;    // after the action
  bool swept;            // the admitted viewer leaves at the next Sweep
};

TEST_F(ShareSessionTest, DenyDisconnectAndMarkGoneOnPendingAndAdmittedViewers) {
  // Deny reaches only a pending viewer. Disconnect denies through the signal client in both
  // standings, and an admitted viewer goes at the next Sweep. A reported departure sends nothing;
  // it logs a waiting viewer leaving, and it sweeps an admitted one silently until the gone line.
  const RemovalCase cases[] = {
      {Action::Deny, Standing::Pending, true, "peer=p1 denied", false, false},
      {Action::Deny, Standing::Admitted, false, nullptr, false, false},
      {Action::Disconnect, Standing::Pending, true, "peer=p1 removed", false, false},
      {Action::Disconnect, Standing::Admitted, true, "peer=p1 removed", false, true},
      {Action::MarkGone, Standing::Pending, false, "peer=p1 left while waiting", false, false},
      {Action::MarkGone, Standing::Admitted, false, nullptr, false, true},
  };
  for (const RemovalCase& row : cases) {
    SCOPED_TRACE(testing::Message() << "action " << static_cast<int>(row.action) << " on "
                                    << (row.standing == Standing::Pending ? "pending" : "admitted"));
    RecordingSignalClient signal;
    // Asking is on, so p1 waits after its announcement and is admitted only through AdmitPending.
    ShareSession session(&signal, &frames_, &audio_, {}, lomund::test::DefaultTrackSetup(), 48000,
                         {.ask_before_admitting = true});
    session.Start();
    signal.AnnouncePeer("p1", {"usr_a", "Alice"});
    if (row.standing == Standing::Admitted) session.AdmitPending("p1");

    // Capture starts after setup, so admission lines are not part of what is checked.
    LogCapture log;
    switch (row.action) {
      case Action::Deny: session.Deny("p1"); break;
      case Action::Disconnect: session.Disconnect("p1"); break;
      case Action::MarkGone: signal.ReportGone("p1"); break;
    }
    EXPECT_EQ(signal.Denied(), row.deny_sent ? std::vector<std::string>{"p1"} : std::vector<std::string>{});
    EXPECT_EQ(session.PendingViewers().size(), row.still_pending ? 1u : 0u);
    const std::uint64_t admitted = row.standing == Standing::Admitted ? 1 : 0;
    EXPECT_EQ(session.ViewerCount(), admitted) << "a viewer stays until the next Sweep";
    session.Sweep();
    EXPECT_EQ(session.ViewerCount(), row.swept ? 0u : admitted);
    session.Stop();
    const std::string text = log.Stop();
    if (row.log_line != nullptr) {
      EXPECT_NE(text.find(row.log_line), std::string::npos) << text;
    }
    // A denied or removed line may appear only when the row expects that very line.
    for (const char* other : {"denied", "removed"}) {
      if (row.log_line == nullptr || std::string(row.log_line).find(other) == std::string::npos) {
        EXPECT_EQ(text.find(std::string("peer=p1 ") + other), std::string::npos) << text;
      }
    }
    EXPECT_EQ(text.find("peer=p1 gone") != std::string::npos, row.swept) << text;
    // Stop writes the session's totals: an admitted row counts one admission, and a swept row
    // counts one departure.
    const std::string counters = fmt::format("admitted={} departed={}", admitted, row.swept ? 1 : 0);
    EXPECT_NE(text.find(counters), std::string::npos) << text;
  }
}

// The rows fit previous + (sample - previous) x (1 - e^(-dt/5000)): moving from 1000 toward 2000
// over 1000 ms gives 1000 + 1000 x 0.18127 = 1181.27. A previous rate of zero or below, or an
// elapsed time of zero or below, yields the sample itself.
TEST(ShareSessionRates, SmoothRateTable) {
  struct Row {
    double previous;
    double sample;
    std::int64_t dt_ms;
    double expected;
  };
  const Row rows[] = {
      {0.0, 2000.0, 1000, 2000.0},     // no previous rate: the sample
      {-5.0, 2000.0, 1000, 2000.0},    // nor a negative one
      {1000.0, 2000.0, 0, 2000.0},     // no elapsed time: the sample
      {1000.0, 2000.0, -3, 2000.0},
      {1000.0, 2000.0, 1000, 1181.269246922018},
      {1000.0, 2000.0, 5000, 1632.120558828558},  // one time constant
      {2000.0, 1000.0, 1000, 1818.730753077982},
      {1000.0, 1000.0, 1000, 1000.0},
  };
  for (const Row& row : rows) {
    EXPECT_NEAR(SmoothRate(row.previous, row.sample, row.dt_ms), row.expected, 1e-9)
        << row.previous << " " << row.sample << " " << row.dt_ms;
  }
  // Adding 0.5 before truncation rounds to the nearest value, so 1181.27 becomes 1181.
  EXPECT_EQ(static_cast<std::uint32_t>(SmoothRate(1000.0, 2000.0, 1000) + 0.5), 1181u);
}

}  // namespace
}  // namespace lomund::session
