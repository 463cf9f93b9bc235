#pragma once
// SIGTERM (logout), SIGINT (Ctrl+C) and SIGHUP (a closed terminal) end the
// event loop as the tray's quit does, so that the program shuts down in its
// usual order and puts VRChat's resolver back. The handler only writes the
// signal's number to a socket pair; the GUI thread reads it and quits.

#include <QSocketNotifier>
#include <memory>

namespace lomund::ui {

class QuitOnSignals {
 public:
  // Needs the application object; one at a time.
  QuitOnSignals();
  // The signals get their default handling back.
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  int read_fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace lomund::ui
