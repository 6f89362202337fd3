// lumipatch check: compares the game installed in a Wine prefix with what a patch leaves.
#include <cstdio>
#include <string>
#include <vector>

#include "app/manifest_check.h"
#include "app/patchcore.h"
#include "app/registry.h"
#include "platform/file.h"
#include "platform/hostfs.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/manifest_make.h"
#include "tools/lumipatch/prefix_choice.h"

namespace {

// Holds an installed game against the manifest inside a patch program and reports the differences
// as text or JSON. Run reads the manifest first, then settles the Wine prefix, and only after that
// asks the registry for the install directory and DisplayVersion. CompareInstallation fills a list
// of file differences, while the version is compared on its own. Both feed one verdict, which the
// JSON output and the exit status share.
const char kUsage[] =
    "usage: lumipatch check [--prefix DIR] [--image FILE] [--json]\n"
    "\n"
    "Compares the game's installation (the directory its uninstall entry names) with the\n"
    "manifest of the patch program FILE: every file the patch writes must be there with the\n"
    "size and SHA-256 the patch gives it, and DisplayVersion must be the patch's version.\n"
    "Changes nothing. Prints one line per difference:\n"
    "\n"
    "  modified TAB SIZE TAB PATH    the file is there with other content (SIZE: its size)\n"
    "  missing TAB SIZE TAB PATH     the file is not there (SIZE: the patch's)\n"
    "  version TAB INSTALLED TAB V   DisplayVersion is INSTALLED ('-': none), not V\n"
    "\n"
    "Files are read with one thread per processor (at most 4); on a terminal a line on\n"
    "stderr shows how far.\n"
    "\n"
    "  --image FILE   the patch program (default: this program, which only a Windows build\n"
    "                 can satisfy)\n"
    "  --prefix DIR   Wine prefix (default: $WINEPREFIX, else the one prefix of this user\n"
    "                 that holds the game)\n"
    "  --json         one JSON object instead: {\"version\": V, \"installed\": INSTALLED or\n"
    "                 null, \"intact\": true|false, \"files\": [{\"state\": \"modified\"|\"missing\",\n"
    "                 \"size\": SIZE, \"path\": PATH}, ...]}\n"
    "\n"
    "exit status: 0 the installation is exactly the patched version, 1 it differs (or FILE\n"
    "carries no manifest, or cannot be read), 2 not installed, 4 FILE is damaged, 64 bad\n"
    "command line.\n";

// Works byte by byte on text that must already be UTF-8: multi-byte sequences pass through
// unchanged, and only quotes, backslashes and control characters are escaped. The loop variable
// has to be unsigned, since with a signed char the bytes from 0x80 up would be negative and land
// in the control character branch.
std::string JsonText(const std::string& utf8)
{
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

int Run(const std::vector<std::string>& args)
{
    if (lumi::WantsHelp(args)) {
        std::fputs(kUsage, stdout);
        return lumi::kExitOk;
    }
    std::string image, prefix;
    bool json = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option that comes last has no value, fails the bounds test and ends in the usage
        // error below. When an option is repeated, its last value wins.
        if ((args[i] == "--image" || args[i] == "--prefix") && i + 1 < args.size()) {
            (args[i] == "--image" ? image : prefix) = args[i + 1];
            ++i;
        } else if (args[i] == "--json") {
            json = true;
        } else {
            lumi::Error("check: unexpected argument '" + args[i] + "' (see lumipatch check --help)");
            return lumi::kExitUsage;
        }
    }
    if (image.empty())
        image = lumi::ToUtf8(plat::ModuleFileName());
    manifest::Manifest m;
    std::string why;
    switch (lumi::ReadPatchManifest(image, &m, &why)) {
    case manifest::Presence::Absent:
        lumi::Error("check: " + image + " carries no manifest: there is nothing to compare with");
        return lumi::kExitFailure;
    case manifest::Presence::Unreadable:
        lumi::Error("check: " + image + " is damaged: " + why + "; download the patch again");
        return int(app::Outcome::Damaged);
    case manifest::Presence::Present: break;
    }
    // A prefix is searched for only when neither the option nor the environment names one. A code
    // of zero or more from the search is an exit status to return at once; a negative one means
    // carry on.
    if (prefix.empty() && !lumi::EnvironmentNamesPrefix()) {
        const int code = lumi::ChooseGamePrefix(&prefix);
        if (code >= 0)
            return code;
    }
    // An empty prefix here leaves the one named by the environment in force.
    if (!prefix.empty())
        plat::SetWinePrefix(prefix);
    const EString root = app::ReadInstallLocation();
    if (root.IsEmpty()) {
        lumi::Error("check: " + lumi::ToUtf8(app::OutcomeMessage(app::Outcome::NotInstalled)));
        return int(app::Outcome::NotInstalled);
    }
    // Stays empty when the key cannot be opened or has no DisplayVersion. Empty is the mark for
    // "no version" from here on, printed as null or '-'.
    std::string installed;
    {
        ERegistryKey key;
        if (key.OpenKey(plat::kRegLocalMachine, app::kUninstallKey, plat::kKeyRead) == eslErrSuccess)
            installed = key.QueryString("DisplayVersion", "").GetString();
    }
    std::vector<app::FileDifference> diffs;
    // On a terminal, a line on stderr says how far the reading is.
    const bool tty = plat::host::StderrIsConsole();
    // No percentage equals this value, so the first progress call always prints. If it is still
    // here after the comparison, no progress line was drawn and no closing newline is due.
    unsigned shown = ~0u;
    auto progress = [&](std::uint64_t done, std::uint64_t total) {
        // Rounds down, so 999 of 1000 bytes shows 99%. A total of zero counts as complete instead
        // of dividing by zero.
        const unsigned pct = total ? unsigned(done * 100 / total) : 100;
        if (pct == shown)
            return;
        shown = pct;
        // The carriage return makes each update overwrite the last one, which is why the newline
        // has to follow after the comparison.
        std::fprintf(stderr, "\rchecking: %3u%% (%llu of %llu bytes)", pct, (unsigned long long)done,
                     (unsigned long long)total);
        std::fflush(stderr);
    };
    const bool compared = (tty ? app::CompareInstallation(m, root.GetString(), 0, &diffs, progress)
                               : app::CompareInstallation(m, root.GetString(), 0, &diffs)) == app::CompareResult::Ok;
    if (tty && shown != ~0u)
        std::fputc('\n', stderr);
    // Leaves before anything goes to stdout, so an incomplete comparison is not mistaken for a
    // result.
    if (!compared) {
        lumi::Error("check: " + std::string(manifest::ReadErrorText(manifest::ReadError::HashUnavailable)));
        return lumi::kExitFailure;
    }
    // The test for empty keeps a missing version from passing as a match, whatever CompareVersions
    // makes of an empty string.
    const bool versionOk = manifest::CompareVersions(installed, m.version) == 0 && !installed.empty();
    const bool intact = diffs.empty() && versionOk;
    auto state = [](const app::FileDifference& d) {
        return d.kind == app::FileDifference::Kind::Missing ? "missing" : "modified";
    };
    if (json) {
        std::printf("{\"version\": %s, \"installed\": %s, \"intact\": %s, \"files\": [", JsonText(m.version).c_str(),
                    installed.empty() ? "null" : JsonText(lumi::ToUtf8(installed)).c_str(), intact ? "true" : "false");
        // The comma goes before each element but the first, so an empty list prints as [].
        for (std::size_t i = 0; i < diffs.size(); ++i)
            std::printf("%s{\"state\": \"%s\", \"size\": %llu, \"path\": %s}", i ? ", " : "", state(diffs[i]),
                        (unsigned long long)diffs[i].size, JsonText(lumi::ToUtf8(diffs[i].path)).c_str());
        std::printf("]}\n");
    } else {
        for (const app::FileDifference& d : diffs)
            std::printf("%s\t%llu\t%s\n", state(d), (unsigned long long)d.size, lumi::ToUtf8(d.path).c_str());
        if (!versionOk)
            std::printf("version\t%s\t%s\n", installed.empty() ? "-" : lumi::ToUtf8(installed).c_str(),
                        m.version.c_str());
    }
    // Flushing first brings out errors of output still in the buffer, such as a full disk;
    // otherwise a cut-off report could end with status 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        lumi::Error("check: cannot write to standard output");
        return lumi::kExitFailure;
    }
    return intact ? lumi::kExitOk : lumi::kExitFailure;
}

}  // namespace

LUMI_COMMAND("check", "compare the installed game with what a patch leaves (sizes, SHA-256, version)", kUsage, Run);
