#pragma once
// Asks the desktop's portal for a screen cast without holding up the GUI
// thread: the portal session (and the desktop's chooser) runs on its own
// thread, and the outcome comes back on the GUI thread. It keeps the
// desktop's restore token in the settings for "Share the same again".

#include <QObject>
#include <functional>
#include <memory>

#include "lomund/platform/portal/screen_cast.h"

namespace lomund::ui {

class ScreenCastStarter : public QObject {
 public:
  using StartFunction = std::function<std::shared_ptr<platform::portal::ScreenCast>(
      platform::portal::StartOptions, platform::portal::ScreenCast::StartedHandler)>;
  // The cast is null unless the outcome is Started.
  using OutcomeHandler =
      std::function<void(const platform::portal::StartResult&, std::shared_ptr<platform::portal::ScreenCast>)>;

  // `start` stands in for the portal in tests; empty: the real one.
  explicit ScreenCastStarter(QObject* parent, StartFunction start = {});
  // Closes a pending chooser; its outcome is not reported.
  ~ScreenCastStarter() override;

  // False, and nothing happens, while an earlier request is pending.
  bool Start(const platform::portal::StartOptions& options, OutcomeHandler on_outcome);
  bool pending() const { return pending_; }

 private:
  void Finish(const platform::portal::StartResult& result);

  StartFunction start_;
  bool pending_ = false;
  platform::portal::StartOptions options_;
  OutcomeHandler on_outcome_;
  std::shared_ptr<platform::portal::ScreenCast> cast_;
};

}  // namespace lomund::ui
