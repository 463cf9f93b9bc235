#pragma once
// Finding the link among the arguments and telling share links apart.

#include "text.h"

// The last argument from index start on that contains "://"; null when there
// is none.
const char* FindUrlArgument(int argc, char** argv, int start);
// True when the text right after the link's first "://" begins with the whole
// prefix (letter case counts). False for an empty prefix or no "://".
bool MatchesSharePrefix(const Unit* link, const Unit* prefix);
// True when an argument from index start on is exactly "-j", "--dump-json",
// "--dump-single-json" or "-J".
bool WantsJson(int argc, char** argv, int start);
