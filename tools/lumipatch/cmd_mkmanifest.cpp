// lumipatch mkmanifest: the manifest of an archive, as the build of Patch.exe stores it
// beside the archive resource.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/lumipatch/command.h"
#include "tools/lumipatch/manifest_make.h"
#include "tools/lumipatch/packtree.h"

namespace {

const char kUsage[] =
    "usage: lumipatch mkmanifest ARCHIVE -o FILE [--to-version V] [--from-version V]...\n"
    "\n"
    "Writes the manifest of the archive ARCHIVE to FILE, as lumipatch mkpatch puts it beside\n"
    "the archive resource: the archive's size and SHA-256, the size and SHA-256 of every\n"
    "file as installed, the version the patch installs and those it applies to. The build\n"
    "of Patch.exe stores FILE as the resource \"IDR_MANIFEST\" of type \"RT_RCDATA\".\n"
    "\n" LUMI_MANIFEST_OPTIONS_HELP
    "\n"
    "exit status: 0 written, 1 ARCHIVE unreadable or an entry that does not decode, or FILE\n"
    "not writable; 64 bad command line.\n";

int Run(const std::vector<std::string>& args)
{
    if (lumi::WantsHelp(args)) {
        std::fputs(kUsage, stdout);
        return lumi::kExitOk;
    }
    std::string archive, output, bad;
    lumi::ManifestOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (lumi::TakeManifestOption(args, &i, false, &options, &bad)) {
            if (!bad.empty()) {
                lumi::Error("mkmanifest: " + bad);
                return lumi::kExitUsage;
            }
        } else if (args[i] == "-o" && i + 1 < args.size() && output.empty()) {
            output = args[++i];
        } else if (archive.empty() && !args[i].empty() && args[i][0] != '-') {
            archive = args[i];
        } else {
            lumi::Error("mkmanifest: unexpected argument '" + args[i] + "' (see lumipatch mkmanifest --help)");
            return lumi::kExitUsage;
        }
    }
    if (archive.empty() || output.empty()) {
        lumi::Error("mkmanifest: expects ARCHIVE -o FILE (see lumipatch mkmanifest --help)");
        return lumi::kExitUsage;
    }
    std::string why;
    manifest::Manifest m;
    std::string out;
    if (!lumi::MakeManifestOfFile(archive, options, nullptr, &m, &why)) {
        lumi::Error(archive + ": " + why);
        return lumi::kExitFailure;
    }
    if (!manifest::Write(m, &out)) {
        lumi::Error(archive + ": the manifest cannot be written (a path too long for it, or no SHA-256)");
        return lumi::kExitFailure;
    }
    if (!lumi::WriteBytesReplacing(output, out, &why)) {
        lumi::Error(why);
        return lumi::kExitFailure;
    }
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("mkmanifest", "write the manifest of an archive (for the build of Patch.exe)", kUsage, Run);
