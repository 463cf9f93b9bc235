#include "lomund/ui/screen_cast_starter.h"

#include <utility>

#include "lomund/log.h"
#include "lomund/ui/screen_cast_memory.h"

namespace lomund::ui {

namespace portal = platform::portal;

ScreenCastStarter::ScreenCastStarter(QObject* parent, StartFunction start)
    : QObject(parent), start_(start ? std::move(start) : StartFunction(&portal::ScreenCast::Start)) {}

// The session's thread ends before the object goes, so no outcome is posted
// to it afterwards; one already posted is dropped with it.
ScreenCastStarter::~ScreenCastStarter() { cast_.reset(); }

bool ScreenCastStarter::Start(const portal::StartOptions& options, OutcomeHandler on_outcome) {
  if (pending_) return false;
  pending_ = true;
  options_ = options;
  on_outcome_ = std::move(on_outcome);
  LOMUND_LOG_INFO("asking the desktop for a screen cast{}", options.restore_token.empty() ? "" : " (same as before)");
  cast_ = start_(options, [this](const portal::StartResult& result) {
    QMetaObject::invokeMethod(this, [this, result] { Finish(result); }, Qt::QueuedConnection);
  });
  return true;
}

void ScreenCastStarter::Finish(const portal::StartResult& result) {
  pending_ = false;
  std::shared_ptr<portal::ScreenCast> cast = std::exchange(cast_, nullptr);
  switch (result.outcome) {
    case portal::StartOutcome::Started:
      LOMUND_LOG_INFO("the desktop started the screen cast (node {})", result.source.node_id);
      // A token is good for one restore: the new one replaces it, and none
      // forgets it.
      SaveScreenCastMemory({result.restore_token, options_.types});
      break;
    case portal::StartOutcome::Cancelled:
      LOMUND_LOG_INFO("the screen cast was cancelled in the desktop's chooser");
      break;
    case portal::StartOutcome::Failed:
      LOMUND_LOG_WARN("the desktop did not start the screen cast: {}", result.error);
      break;
  }
  if (result.outcome != portal::StartOutcome::Started) {
    // A token sent is spent, and the desktop refused it or asked again.
    if (result.restore_token_sent) ForgetScreenCastMemory();
    cast = nullptr;
  }
  OutcomeHandler on_outcome = std::exchange(on_outcome_, nullptr);
  on_outcome(result, std::move(cast));
}

}  // namespace lomund::ui
