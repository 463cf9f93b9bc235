// The update check against a local HTTPS server: what HttpsGet accepts, its
// limits in size and time, and the check's thread, which reports on the GUI
// thread and is cancelled and joined by its owner.

#include "lomund/ui/update_check.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lomund/test/https_test_server.h"
#include "lomund/test/log_capture.h"
#include "process_events_until.h"
#include "settings_sandbox.h"

namespace lomund::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Elapsed seconds as a double, used for the timing bounds below.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class UpdateCheckTest : public testing::Test {
 protected:
  // The application is made once per suite. argc and argv are static because Qt keeps referring to
  // them for the application's lifetime.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "ui_update_check_test";
    static char* argv[] = {name, nullptr};
    // An application that already exists is reused.
    if (QCoreApplication::instance() == nullptr) app_ = new QCoreApplication(argc, argv);
  }

  std::optional<std::string> Get(const std::string& url) {
    // Passing the test server's CA file lets HttpsGet trust that server's certificate.
    return HttpsGet(QString::fromStdString(url), {server_.ca_file(), nullptr});
  }

  static QCoreApplication* app_;
  // Each test gets a settings store of its own, so a skipped version saved in one test does not
  // reach another.
  test::SettingsSandbox settings_;
  test::HttpsTestServer server_;
};

QCoreApplication* UpdateCheckTest::app_ = nullptr;

// Only a 200 answer with a body of at most 8192 bytes gives a value, an empty body included. 204,
// 404, 500, an 8193-byte body, any scheme but lower-case https, a malformed URL and a redirect to
// plain HTTP give nothing; a redirect on the same server is followed.
TEST_F(UpdateCheckTest, HttpsGetGivesOnlyWholeBodiesOfAnOkAnswer) {
  test::SilentListener plain;
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/latest";
  const std::string small = R"({"version":"0.1.4","url":"https://h/r"})";
  server_.Serve("/small", {200, small, {}});
  server_.Serve("/8192", {200, std::string(8192, 'a'), {}});
  server_.Serve("/8193", {200, std::string(8193, 'a'), {}});
  server_.Serve("/empty", {200, "", {}});
  server_.Serve("/204", {204, "", {}});
  server_.Serve("/500", {500, small, {}});
  server_.Serve("/moved", {302, "", {{"Location", "/small"}}});
  server_.Serve("/to-http", {302, "", {{"Location", plain_url}}});
  const struct {
    std::string url;
    std::optional<std::string> body;
  } rows[] = {
      {server_.Url("/small"), small},
      {server_.Url("/8192"), std::string(8192, 'a')},
      {server_.Url("/empty"), ""},
      {server_.Url("/8193"), std::nullopt},
      {server_.Url("/204"), std::nullopt},
      {server_.Url("/404"), std::nullopt},
      {server_.Url("/500"), std::nullopt},
      {server_.Url("/moved"), small},
      {server_.Url("/to-http"), std::nullopt},
      {plain_url, std::nullopt},
      {"HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/", std::nullopt},
      {"ftp://127.0.0.1:" + std::to_string(plain.port()) + "/", std::nullopt},
      {"https:///latest", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(Get(row.url), row.body);
  }
  std::this_thread::sleep_for(200ms);  // the listener's accept loop runs every 50 ms
  EXPECT_EQ(plain.connections(), 0) << "nothing is fetched over plain HTTP, not even after a redirect";
  // The server records the User-Agent of the last request it answered.
  EXPECT_EQ(server_.last_user_agent(), "Lomund");
}

// Without the CA file the system's store is used and must fail; with it, a different server's
// certificate must still fail.
TEST_F(UpdateCheckTest, CertificatesAreAlwaysVerified) {
  server_.Serve("/latest", {200, "{}", {}});
  EXPECT_EQ(HttpsGet(QString::fromStdString(server_.Url("/latest"))), std::nullopt)
      << "the system's store does not know the test certificate";
  // The host in the server URL is replaced with localhost, keeping the port and the path.
  const std::string by_name = "https://localhost:" + server_.Url("").substr(std::string("https://127.0.0.1:").size());
  EXPECT_EQ(Get(by_name + "/latest"), "{}") << "the certificate names localhost too";
  test::HttpsTestServer other;  // a certificate of its own
  other.Serve("/latest", {200, "{}", {}});
  EXPECT_EQ(Get(other.Url("/latest")), std::nullopt);
}

// A listener that accepts but never answers must make HttpsGet give up after its limit. The bounds
// allow 4.5 to 9 s, and exactly one connection shows there was no retry.
TEST_F(UpdateCheckTest, ServerThatNeverAnswersGivesNoneAfterAboutFiveSeconds) {
  test::SilentListener silent;
  const auto start = Clock::now();
  EXPECT_EQ(Get("https://127.0.0.1:" + std::to_string(silent.port()) + "/latest"), std::nullopt);
  const double took = SecondsSince(start);
  EXPECT_GE(took, 4.5);
  EXPECT_LE(took, 9.0);
  EXPECT_EQ(silent.connections(), 1);
}

// The test waits until the request has connected, then resets. Reset must cancel the pending
// request and join the thread, so the check ends within 5 s of its creation and no offer arrives
// even after events are processed.
TEST_F(UpdateCheckTest, ResettingTheOwnerCancelsAStalledCheck) {
  test::SilentListener silent;
  int offers = 0;
  QObject window;
  const auto created = Clock::now();
  UpdateCheck check = CheckForUpdate(&window, "0.1.3",
                                     QString::fromStdString("https://127.0.0.1:" + std::to_string(silent.port())),
                                     [&](const Release&, const QString&) { ++offers; });
  ASSERT_TRUE(check.running());
  ASSERT_TRUE(test::ProcessEventsUntil(15s, [&] { return silent.connections() == 1; }));
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  check.Reset();
  // This records how long Reset took in the test report.
  RecordProperty("reset_seconds", std::to_string(SecondsSince(start)));
  // Left alone, the stalled request ends no sooner than its 5 s connect limit
  // after it began, which was after the check was made.
  EXPECT_LT(SecondsSince(created), 5.0) << "the reset cancelled the request rather than waiting out its limit";
  EXPECT_FALSE(check.running());
  // Processing events here would deliver any offer already queued, so the count staying zero means
  // none was queued.
  QCoreApplication::processEvents();
  EXPECT_EQ(offers, 0);
}

// The callback must run on the thread that made the check, which runs the event loop here. It
// receives the release and the current version, and the offer is logged once at Info.
TEST_F(UpdateCheckTest, OfferReachesTheWindowsThread) {
  server_.Serve("/latest", {200, R"({"version":"0.1.4","url":"https://lomund.example/r"})", {}});
  QObject window;
  std::optional<Release> offered;
  QString current;
  std::thread::id called_on;
  test::LogCapture log(LogLevel::Info);
  UpdateCheck check = CheckForUpdate(&window, "0.1.3", QString::fromStdString(server_.Url("/latest")),
                                     [&](const Release& release, const QString& version) {
                                       offered = release;
                                       current = version;
                                       called_on = std::this_thread::get_id();
                                     },
                                     {server_.ca_file(), nullptr});
  ASSERT_TRUE(test::ProcessEventsUntil(15s, [&] { return offered.has_value(); }));
  EXPECT_EQ(offered->version, "0.1.4");
  EXPECT_EQ(offered->url, "https://lomund.example/r");
  EXPECT_EQ(current, "0.1.3");
  EXPECT_EQ(called_on, std::this_thread::get_id());
  check.Reset();
  EXPECT_EQ(log.Count("0.1.4 is available"), 1) << log.text();
}

// Runs a check to its end without running the event loop, so nothing queued
// for the window is delivered before the check is reset (and, when asked, the
// window deleted); then runs the loop and returns how often the offer arrived.
int OffersAfterCheck(test::HttpsTestServer& server, QObject* window, bool delete_window_first = false) {
  int offers = 0;
  UpdateCheck check = CheckForUpdate(window, "0.1.3", QString::fromStdString(server.Url("/latest")),
                                     [&](const Release&, const QString&) { ++offers; }, {server.ca_file(), nullptr});
  // Polling finished() rather than processing events keeps any offer queued; the wait is capped at
  // 30 s.
  for (const auto end = Clock::now() + 30s; !check.finished() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(check.finished());
  check.Reset();
  // Deleting the window after Reset but before the loop runs leaves the offer queued for an object
  // that no longer exists.
  if (delete_window_first) delete window;
  // The predicate never holds, so the loop always runs the full 300 ms and delivers whatever is
  // queued.
  test::ProcessEventsUntil(300ms, [] { return false; });
  return offers;
}

// The version saved as skipped is neither offered nor logged, while 0.1.5 is both, so one " is
// available" line covers the two checks.
TEST_F(UpdateCheckTest, SkippedVersionIsNotOfferedAgainButALaterOneIs) {
  server_.Serve("/latest", {200, R"({"version":"0.1.4","url":"https://h/r"})", {}});
  SaveSkippedVersion("0.1.4");
  QObject window;
  test::LogCapture log(LogLevel::Info);
  EXPECT_EQ(OffersAfterCheck(server_, &window), 0);
  server_.Serve("/latest", {200, R"({"version":"0.1.5","url":"https://h/r"})", {}});
  EXPECT_EQ(OffersAfterCheck(server_, &window), 1);
  EXPECT_EQ(log.Count(" is available"), 1) << log.text();
}

// The log shows the check found 0.1.4 and queued the offer, yet the callback never ran because its
// window had been deleted.
TEST_F(UpdateCheckTest, NoOfferReachesAWindowThatIsGone) {
  server_.Serve("/latest", {200, R"({"version":"0.1.4","url":"https://h/r"})", {}});
  test::LogCapture log(LogLevel::Info);
  EXPECT_EQ(OffersAfterCheck(server_, new QObject, true), 0);
  EXPECT_EQ(log.Count("0.1.4 is available"), 1) << "the offer was queued: " << log.text();
}

// An empty URL returns a check that is not running. A plain HTTP URL does start a check, but it
// logs "no answer" without ever connecting to the listener.
TEST_F(UpdateCheckTest, NoUrlStartsNothingAndPlainHttpIsNoAnswer) {
  QObject window;
  EXPECT_FALSE(CheckForUpdate(&window, "0.1.3", "", [](const Release&, const QString&) {}).running());
  test::SilentListener plain;
  test::LogCapture log(LogLevel::Debug);
  UpdateCheck check = CheckForUpdate(&window, "0.1.3",
                                     QString::fromStdString("http://127.0.0.1:" + std::to_string(plain.port())),
                                     [](const Release&, const QString&) {});
  EXPECT_TRUE(check.running());
  check.Reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.Count("no answer"), 1) << log.text();
  EXPECT_EQ(plain.connections(), 0);
}

}  // namespace
}  // namespace lomund::ui
