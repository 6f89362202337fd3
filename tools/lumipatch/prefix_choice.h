// Choosing the Wine prefix of the game when the user named none: the search and its report.
#pragma once

#include <string>

#include "platform/wineprefixes.h"

namespace lumi {

// The search roots of this user: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME.
plat::PrefixSearchRoots UserSearchRoots();
// Searches the user's prefixes for the game's uninstall entry.
plat::PrefixSearch SearchGamePrefixes();
// Whether the environment names the prefix (WINEPREFIX set and not empty).
bool EnvironmentNamesPrefix();

// Picks the one prefix that holds the game and says so on stderr; returns -1 then.
// Otherwise reports on stderr and returns the exit code: 2 when no prefix holds the game
// (listing the places searched), 1 when several do (listing them).
int ChooseGamePrefix(std::string* prefix);

}  // namespace lumi
