#pragma once
// The box that offers a newer release: "Get it" opens its page, and the
// tick box skips that version for good.

#include <QString>

#include "lomund/ui/update_check.h"

class QWidget;

namespace lomund::ui {

// Modal; GUI thread only.
void ShowUpdatePrompt(QWidget* parent, const Release& release, const QString& current_version);

}  // namespace lomund::ui
