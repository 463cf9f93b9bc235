/*
 * Checks the single-instance guard: a key made from port and pipe name, a lock file taken by
 * AcquireSingleInstance, and the show socket at ShowExistingWindowMessage() that a filter
 * installed on a window listens on. A start that loses the lock asks the holder to show its
 * window, and only the exact line "show\n" does so. The fixture points XDG_RUNTIME_DIR at a fresh
 * temporary folder, so each test has its own lock and socket, and builds the QApplication only
 * when a test asks for it.
 */
#include "lomund/ui/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "../ui/process_events_until.h"
#include "lomund/test/temp_dir.h"

namespace lomund::ui {
namespace {

using namespace std::chrono_literals;

TEST(InstanceKeyTest, Vectors) {
  const std::string pipe = R"(\\.\pipe\lomund)";
  // Fixed vectors pin the key, so any change to how it is hashed shows up here; the pipe name
  // counts in full, with its case and after the separator.
  EXPECT_EQ(MakeInstanceKey(8554, pipe), "7dfb1044");
  EXPECT_EQ(MakeInstanceKey(9000, pipe), "47d20c67");
  EXPECT_NE(MakeInstanceKey(8554, R"(\\.\PIPE\lomund)"), MakeInstanceKey(8554, pipe));
  EXPECT_NE(MakeInstanceKey(8554, "a|b"), MakeInstanceKey(8554, "a|c"));
  // FNV-1a of "0|": the empty pipe name still hashes the port and separator.
  EXPECT_EQ(MakeInstanceKey(0, ""), "55edc429");
}

// A private runtime folder and an offscreen application for each test.
class ShowRequestTest : public testing::Test {
 protected:
  // Both variables are set before App() builds the QApplication, which picks its platform plugin
  // when it is constructed.
  ShowRequestTest() {
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  QApplication& App() {
    if (!app_) app_ = std::make_unique<QApplication>(argc_, argv_);
    return *app_;
  }

  // Sends `bytes` on a fresh connection to the show socket and keeps it open.
  int Send(const std::string& bytes) {
    const std::string path = ShowExistingWindowMessage().string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    // MSG_NOSIGNAL makes a send to a closed listener fail with an error instead of raising SIGPIPE
    // in the test process.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
  }

  test::TempDir runtime_;
  int argc_ = 1;
  // QApplication keeps references to argc and argv, so they live in the fixture, as writable
  // storage, for as long as app_ does.
  char program_[10] = "lomund-ui";
  char* argv_[2] = {program_, nullptr};
  std::unique_ptr<QApplication> app_;
};

TEST_F(ShowRequestTest, SecondAcquireLosesAndLockFileIsPrivate) {
  const std::string key = MakeInstanceKey(8554, "p");
  ASSERT_TRUE(AcquireSingleInstance(key));
  // flock belongs to the open file, so a second open in this process loses too.
  EXPECT_FALSE(AcquireSingleInstance(key));
  EXPECT_TRUE(AcquireSingleInstance(MakeInstanceKey(9000, "p")));

  struct stat status {};
  const auto lock = runtime_.path() / "lomund" / ("Lomund.SingleInstance." + key + ".lock");
  ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((runtime_.path() / "lomund").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(ShowRequestTest, LosingStartShowsTheHiddenWindow) {
  const std::string key = MakeInstanceKey(8554, "p");
  ASSERT_TRUE(AcquireSingleInstance(key));
  App();
  QWidget window;
  window.hide();
  InstallShowRequestFilter(&window);
  // The losing acquire sends the show request; the window appears only once the event loop lets
  // the filter read it.
  EXPECT_FALSE(AcquireSingleInstance(key));
  EXPECT_TRUE(test::ProcessEventsUntil(2s, [&] { return window.isVisible(); }));
}

TEST_F(ShowRequestTest, StaleSocketIsReplaced) {
  const std::string key = MakeInstanceKey(8554, "p");
  ASSERT_TRUE(AcquireSingleInstance(key));
  std::filesystem::create_directories(ShowExistingWindowMessage().parent_path());
  // A plain file sits where the socket goes before the filter is installed; the send below
  // connects, so the filter has put its socket in the file's place.
  test::WriteFile(ShowExistingWindowMessage(), "left from a crash");
  App();
  QWidget window;
  InstallShowRequestFilter(&window);
  const int fd = Send("show\n");
  EXPECT_TRUE(test::ProcessEventsUntil(2s, [&] { return window.isVisible(); }));
  ::close(fd);
}

TEST_F(ShowRequestTest, OnlyAnExactShowLineCounts) {
  ASSERT_TRUE(AcquireSingleInstance(MakeInstanceKey(8554, "p")));
  App();
  QWidget window;
  InstallShowRequestFilter(&window);
  for (const std::string& garbage : std::vector<std::string>{"hello\n", "show \n", "shows\n", "SHOW\n", std::string(100, 's') + "\n", "show"}) {
    const int fd = Send(garbage);
    // All but the bare "show" close their write side, so the listener also sees the end of input;
    // the bare one stays open and unterminated.
    if (garbage != "show") ::shutdown(fd, SHUT_WR);
    EXPECT_FALSE(test::ProcessEventsUntil(300ms, [&] { return window.isVisible(); })) << garbage;
    ::close(fd);
  }
  const int fd = Send("show\n");
  EXPECT_TRUE(test::ProcessEventsUntil(2s, [&] { return window.isVisible(); }));
  ::close(fd);
}

TEST_F(ShowRequestTest, SilentConnectionIsDroppedAfterASecond) {
  ASSERT_TRUE(AcquireSingleInstance(MakeInstanceKey(8554, "p")));
  App();
  QWidget window;
  InstallShowRequestFilter(&window);
  const int fd = Send("");
  char byte = 0;
  // recv returns 0 only once the listener has closed its end; while the connection is open and
  // silent, MSG_DONTWAIT makes it fail at once instead of blocking.
  const auto closed = [&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; };
  // Still open at 700 ms and closed within 3 s: the listener drops a connection that sends nothing
  // after about a second.
  EXPECT_FALSE(test::ProcessEventsUntil(700ms, closed));
  EXPECT_TRUE(test::ProcessEventsUntil(3s, closed));
  ::close(fd);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace lomund::ui
