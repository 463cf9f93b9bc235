/*
 * Listens on a per-user Unix socket for "show" requests from later launches and raises the window
 * when one arrives. Install binds a non-blocking listening socket and creates the filter, which is
 * parented to the application object. The filter's notifier drains pending connections, drops any
 * connection from another user, and gives each remaining connection its own short-lived reader
 * object. Each reader accepts one line within one second and calls back into the filter to show
 * the window.
 */
#include "show_request_filter.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "lomund/log.h"

namespace lomund::ui {
namespace {

// One byte more than this is read at a time, so an over-long line is detected in a single read.
constexpr std::size_t kMaxLineBytes = 64;
constexpr int kLineDeadlineMs = 1000;

// One accepted connection: reads one line within the deadline, then closes.
class ShowRequestConnection : public QObject {
 public:
  ShowRequestConnection(int fd, QObject* parent, std::function<void()> on_show)
      : QObject(parent), fd_(fd), on_show_(std::move(on_show)), notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
    connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadSome(); });
    // The deadline ends a connection that sends nothing or never sends a newline. The timer is
    // bound to this object, so it does not fire after the object has been deleted.
    QTimer::singleShot(kLineDeadlineMs, this, [this] { Finish(); });
  }
  ~ShowRequestConnection() override { ::close(fd_); }

 private:
  void ReadSome() {
    char chunk[kMaxLineBytes + 1];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    // Spurious wakeups and interrupted reads just wait for the next notifier signal.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Zero means the peer closed before sending a newline, and a negative value is a real error;
    // neither can lead to a show.
    if (got <= 0) return Finish();
    line_.append(chunk, static_cast<std::size_t>(got));
    const std::size_t end = line_.find('\n');
    if (end != std::string::npos) {
      // Only a first line that is exactly "show" counts; anything else is read and ignored.
      if (std::string_view(line_).substr(0, end) == "show") on_show_();
      return Finish();
    }
    if (line_.size() > kMaxLineBytes) Finish();
  }

  void Finish() {
    notifier_->setEnabled(false);
    // Deletion is deferred because Finish runs inside this object's own notifier or timer slot.
    // Disabling the notifier first stops further reads while deletion is pending.
    deleteLater();
  }

  int fd_;
  std::function<void()> on_show_;
  QSocketNotifier* notifier_;
  std::string line_;
};

bool IsSameUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  // SO_PEERCRED gives the uid of the connecting process, which must equal this process's effective
  // uid.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace

void ShowRequestFilter::Install(QWidget* window, const std::filesystem::path& path) {
  sockaddr_un address{};
  // The path must be strictly shorter than sun_path, so the zeroed address keeps a terminating
  // zero byte after the copy.
  if (path.empty() || path.native().size() >= sizeof(address.sun_path)) {
    LOMUND_LOG_WARN("no socket for show requests");
    return;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOMUND_LOG_WARN("show request socket failed: {}", std::strerror(errno));
    return;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
    LOMUND_LOG_WARN("show request socket failed: {}", std::strerror(errno));
    ::close(fd);
    return;
  }
  // Not leaked: the constructor parents the filter to the application object, which deletes it.
  new ShowRequestFilter(window, fd);
}

ShowRequestFilter::ShowRequestFilter(QWidget* window, int listen_fd)
    : QObject(QCoreApplication::instance()),
      window_(window),
      listen_fd_(listen_fd),
      notifier_(new QSocketNotifier(listen_fd, QSocketNotifier::Read, this)) {
  connect(notifier_, &QSocketNotifier::activated, this, [this] { AcceptPending(); });
}

ShowRequestFilter::~ShowRequestFilter() { ::close(listen_fd_); }

void ShowRequestFilter::AcceptPending() {
  for (;;) {
    // Accepts in a loop until the non-blocking accept fails, so every queued connection is handled
    // from a single notification.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!IsSameUser(fd)) {
      ::close(fd);
      continue;
    }
    new ShowRequestConnection(fd, this, [this] { ShowWindow(); });
  }
}

void ShowRequestFilter::ShowWindow() {
  // QPointer becomes null once the window is destroyed, so a late request does nothing.
  if (window_ == nullptr) return;
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

}  // namespace lomund::ui
