#include "quit_on_signals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>

#include "lomund/error.h"
#include "lomund/log.h"

namespace lomund::ui {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler's end of the socket pair; set before any handler is installed.
volatile sig_atomic_t g_write_fd = -1;

void OnQuitSignal(int signal_number) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal_number);
  // Full or gone, the quit is already on its way.
  [[maybe_unused]] const ssize_t wrote = ::write(g_write_fd, &number, 1);
  errno = saved;
}

void SetHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : kQuitSignals) ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

QuitOnSignals::QuitOnSignals() {
  int fds[2];
  LOMUND_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0,
               "no socket pair for the quit signals ({})", errno);
  read_fd_ = fds[0];
  g_write_fd = fds[1];
  notifier_ = std::make_unique<QSocketNotifier>(read_fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [fd = read_fd_] {
    unsigned char number = 0;
    while (::read(fd, &number, 1) == 1) {
      LOMUND_LOG_INFO("signal {} received, quitting", number);
    }
    // As the tray's quit: quit() would first ask the main window to close,
    // which it refuses (it goes to the tray), cancelling the quit.
    QCoreApplication::exit(0);
  });
  SetHandler(OnQuitSignal);
}

QuitOnSignals::~QuitOnSignals() {
  SetHandler(SIG_DFL);
  notifier_.reset();
  ::close(g_write_fd);
  g_write_fd = -1;
  ::close(read_fd_);
}

}  // namespace lomund::ui
