// lumipatch prefixes: the Wine prefixes of this user that hold the game.
#include <cstdio>

#include "tools/lumipatch/command.h"
#include "tools/lumipatch/json.h"
#include "tools/lumipatch/prefix_choice.h"

namespace {

const char kUsage[] =
    "usage: lumipatch prefixes [--json]\n"
    "\n"
    "Lists the Wine prefixes of this user whose registry holds the game's uninstall entry\n"
    "with an InstallLocation, with that location and the installed DisplayVersion. Searched:\n"
    "~/.wine; every folder in ~/.local/share/wineprefixes; steamapps/compatdata/*/pfx of\n"
    "every Steam library (the libraries listed in libraryfolders.vdf of Steam, native or\n"
    "Flatpak); the prefixes of Lutris's games (its game files, and the folders in ~/Games);\n"
    "the bottles of Bottles (native or Flatpak). ~/.local/share and ~/.config follow\n"
    "XDG_DATA_HOME and XDG_CONFIG_HOME. Only files are read; Wine is not started.\n"
    "lumipatch apply without --prefix and WINEPREFIX uses this search.\n"
    "\n"
    "--json prints one JSON object instead (also when none is found):\n"
    "\n"
    "  {\"prefixes\": [{\"path\": \"/home/player/.wine\", \"origin\": \"Wine\",\n"
    "                 \"install_location\": \"C:\\\\Games\\\\Lumi\", \"display_version\": \"1.00\"}],\n"
    "   \"searched\": [\"/home/player/.wine\", ...]}\n"
    "\n"
    "display_version is null when the entry has none; searched lists every place looked at.\n"
    "\n"
    "exit status: 0 at least one prefix listed, 2 none found (the places searched on\n"
    "stderr), 64 bad command line.\n";

int Run(const std::vector<std::string>& args)
{
    const bool json = args.size() == 1 && args[0] == "--json";
    if (!args.empty() && !json) {
        lumi::Error("prefixes: unexpected argument '" + args[0] + "' (see lumipatch prefixes --help)");
        return lumi::kExitUsage;
    }
    const plat::PrefixSearch s = lumi::SearchGamePrefixes();
    if (json) {
        lumi::JsonWriter out(stdout);
        out.BeginObject();
        out.Key("prefixes");
        out.BeginArray();
        for (const plat::FoundPrefix& f : s.found) {
            out.BeginObject();
            out.Field("path", f.path);
            out.Field("origin", f.origin);
            out.Field("install_location", f.installLocation);
            out.Key("display_version");
            if (f.displayVersion.empty())
                out.Null();
            else
                out.String(f.displayVersion);
            out.EndObject();
        }
        out.EndArray();
        out.Key("searched");
        out.BeginArray();
        for (const std::string& place : s.searched)
            out.String(place);
        out.EndArray();
        out.EndObject();
        if (!out.Finish()) {
            lumi::Error("prefixes: cannot write to standard output");
            return lumi::kExitFailure;
        }
        return s.found.empty() ? 2 : lumi::kExitOk;
    }
    if (s.found.empty()) {
        lumi::Error("no Wine prefix holds the game's uninstall entry; searched:");
        for (const std::string& place : s.searched)
            std::fprintf(stderr, "  %s\n", place.c_str());
        return 2;
    }
    for (const plat::FoundPrefix& f : s.found)
        std::printf("%s (%s)\n  InstallLocation  %s\n  DisplayVersion   %s\n", f.path.c_str(), f.origin.c_str(),
                    f.installLocation.c_str(), f.displayVersion.empty() ? "(none)" : f.displayVersion.c_str());
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("prefixes", "list the Wine prefixes (Wine, Steam, Lutris, Bottles) that hold the game", kUsage, Run);
