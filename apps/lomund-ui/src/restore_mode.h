#pragma once
// "--restore-vrchat": undoes what lomund-ui did to VRChat's Tools folder
// without starting the application.

namespace lomund::ui {

// -1 when the command line does not ask for restore mode (nothing is touched);
// otherwise restores and returns 0, also when restoring failed (logged).
// "--tools-dir" DIR names the Tools folder; else VRChat's own is used.
int RunRestoreMode(int argc, char** argv);

}  // namespace lomund::ui
