// lumipatch mkpe: wraps an archive into a PE image as the installer's payload resource.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/peresource_writer.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/manifest_make.h"
#include "tools/lumipatch/packtree.h"

namespace {

const char kUsage[] =
    "usage: lumipatch mkpe ARCHIVE -o FILE [--pe32] [--template IMAGE] [--to-version V]\n"
    "                      [--from-version V]... [--password-file F] [--no-manifest]\n"
    "\n"
    "Writes a PE image whose only resource is ARCHIVE, stored as the installer looks for\n"
    "it: type \"RT_RCDATA\" and name \"IDR_ARCHIVE\" as strings, language 1041.\n"
    "Without --template the image is a minimal code-less PE32+ DLL (PE32 with --pe32),\n"
    "enough for `lumipatch apply --image` and for tests. With --template the resource\n"
    "section of IMAGE is replaced instead (it must be the image's last section).\n"
    "\n"
    "Beside the archive goes its manifest (type \"RT_RCDATA\", name \"IDR_MANIFEST\"), as\n"
    "lumipatch mkpatch makes it; every entry is decoded for it (keyed ones with the\n"
    "password of --password-file, as for lumipatch cat).\n"
    "\n" LUMI_MANIFEST_OPTIONS_HELP
    "  --no-manifest      the archive alone, as patches were made before manifests\n"
    "\n"
    "exit status: 0 written, 1 failure, 64 bad command line.\n";

int Run(const std::vector<std::string>& args)
{
    if (lumi::WantsHelp(args)) {
        std::fputs(kUsage, stdout);
        return lumi::kExitOk;
    }
    std::string archive, output, templ, passwordFile, bad;
    bool pe32 = false;
    lumi::ManifestOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (lumi::TakeManifestOption(args, &i, true, &options, &bad)) {
            if (!bad.empty()) {
                lumi::Error("mkpe: " + bad);
                return lumi::kExitUsage;
            }
        } else if (args[i] == "--password-file" && i + 1 < args.size())
            passwordFile = args[++i];
        else if (args[i] == "-o" && i + 1 < args.size())
            output = args[++i];
        else if (args[i] == "--template" && i + 1 < args.size())
            templ = args[++i];
        else if (args[i] == "--pe32")
            pe32 = true;
        else if (archive.empty() && !args[i].empty() && args[i][0] != '-')
            archive = args[i];
        else {
            std::fputs(kUsage, stderr);
            return lumi::kExitUsage;
        }
    }
    if (archive.empty() || output.empty()) {
        std::fputs(kUsage, stderr);
        return lumi::kExitUsage;
    }
    peres::Resource r;
    r.type = peres::ResourceId::Text(u"RT_RCDATA");
    r.name = peres::ResourceId::Text(u"IDR_ARCHIVE");
    r.language = 1041;
    std::string why;
    if (!lumi::ReadWholeFile(archive, ~std::uint64_t(0), &r.data, &why)) {
        lumi::Error(archive + ": cannot be read");
        return lumi::kExitFailure;
    }
    if (r.data.size() > 0x7FFF0000u) {
        lumi::Error(archive + ": too large for a resource");
        return lumi::kExitFailure;
    }
    std::vector<peres::Resource> resources{r};
    if (!options.none) {
        lumi::PasswordSource passwords;
        if (!passwords.ReadFileOrReport(passwordFile))
            return lumi::kExitFailure;
        manifest::Manifest m;
        peres::Resource man;
        if (!lumi::MakeManifestOfFile(archive, options, passwordFile.empty() ? nullptr : &passwords, &m, &why) ||
            !lumi::ManifestResource(m, &man, &why)) {
            lumi::Error(archive + ": " + why + " (a patch without a manifest: --no-manifest)");
            return lumi::kExitFailure;
        }
        resources.push_back(std::move(man));
    }
    std::string image;
    if (templ.empty()) {
        image = peres::BuildMinimalImage(resources, !pe32);
    } else {
        std::string base, error;
        if (!lumi::ReadWholeFile(templ, ~std::uint64_t(0), &base, &why)) {
            lumi::Error(templ + ": cannot be read");
            return lumi::kExitFailure;
        }
        if (!peres::ReplaceResources(base, resources, &image, &error)) {
            lumi::Error(templ + ": " + error);
            return lumi::kExitFailure;
        }
    }
    if (!lumi::WriteBytesReplacing(output, image, &why)) {
        lumi::Error(output + ": cannot be written");
        return lumi::kExitFailure;
    }
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND({"mkpe", "wrap an archive into a PE image as its payload resource", kUsage, Run});
