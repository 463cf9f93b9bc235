/*
 * Picks the URL argument, tests it against the share prefix, and looks for a JSON switch.
 */
#include "link.h"

#include <cstring>

const char* FindUrlArgument(int argc, char** argv, int start) {
  const char* link = nullptr;
  for (int i = start; i < argc; ++i) {
    // Each later match replaces the earlier one, so the last URL wins.
    if (std::strstr(argv[i], "://") != nullptr) link = argv[i];
  }
  return link;
}

bool MatchesSharePrefix(const Unit* link, const Unit* prefix) {
  if (prefix[0] == 0) return false;
  for (const Unit* at = link; *at != 0; ++at) {
    // Only the first "://" is considered; the scheme before it can be anything.
    if (StartsWithText(at, u"://")) return StartsWithText(at + 3, prefix);
  }
  return false;
}

bool WantsJson(int argc, char** argv, int start) {
  static constexpr const char* kSwitches[] = {"-j", "--dump-json", "--dump-single-json", "-J"};
  for (int i = start; i < argc; ++i) {
    for (const char* json_switch : kSwitches) {
      if (std::strcmp(argv[i], json_switch) == 0) return true;
    }
  }
  return false;
}
