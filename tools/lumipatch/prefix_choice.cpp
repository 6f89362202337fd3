// The search for the game's Wine prefix from the tool's side: roots from the environment, messages.
#include "tools/lumipatch/prefix_choice.h"

#include <cstdio>
#include <cstdlib>

#include "app/registry.h"
#include "tools/lumipatch/command.h"

namespace lumi {

namespace {
std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

plat::PrefixSearchRoots UserSearchRoots()
{
    plat::PrefixSearchRoots r;
    r.home = Env("HOME");
    // The XDG variables count only as absolute paths.
    r.dataHome = Env("XDG_DATA_HOME");
    if (r.dataHome.compare(0, 1, "/") != 0)
        r.dataHome.clear();
    r.configHome = Env("XDG_CONFIG_HOME");
    if (r.configHome.compare(0, 1, "/") != 0)
        r.configHome.clear();
    return r;
}

plat::PrefixSearch SearchGamePrefixes() { return plat::FindWinePrefixes(UserSearchRoots(), app::kUninstallKey); }

bool EnvironmentNamesPrefix() { return !Env("WINEPREFIX").empty(); }

int ChooseGamePrefix(std::string* prefix)
{
    const plat::PrefixSearch s = SearchGamePrefixes();
    if (s.found.size() == 1) {
        const plat::FoundPrefix& f = s.found[0];
        *prefix = f.path;
        Error("using the Wine prefix " + f.path + " (" + f.origin + "), where the game is installed in " +
              f.installLocation);
        return -1;
    }
    if (s.found.empty()) {
        Error("the game's uninstall entry was found in no Wine prefix; searched:");
        for (const std::string& place : s.searched)
            std::fprintf(stderr, "  %s\n", place.c_str());
        std::fprintf(stderr, "Name the prefix with --prefix DIR or WINEPREFIX.\n");
        return 2;
    }
    Error("the game is installed in several Wine prefixes; choose one with --prefix DIR:");
    for (const plat::FoundPrefix& f : s.found)
        std::fprintf(stderr, "  %s (%s): %s\n", f.path.c_str(), f.origin.c_str(), f.installLocation.c_str());
    return 1;
}

}  // namespace lumi
