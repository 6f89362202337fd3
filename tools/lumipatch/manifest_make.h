// Making the manifest of a patch from its archive: the options that mkpatch, mkpe and
// mkmanifest share, and the walk that hashes every entry as it will be installed.
#pragma once

#include <string>
#include <vector>

#include "archive/manifest.h"
#include "archive/peresource_writer.h"
#include "file/fileobject.h"

namespace lumi {

class PasswordSource;

struct ManifestOptions
{
    std::string toVersion = manifest::kDefaultVersion;
    std::vector<std::string> fromVersions;
    bool none = false;  // --no-manifest (where a command offers it)
};

// Takes --to-version V, --from-version V (repeatable) and, when allowNone, --no-manifest at
// args[*i]; true when it was one of them (*i then stands on its last word). A bad value
// sets *bad with the message.
bool TakeManifestOption(const std::vector<std::string>& args, std::size_t* i, bool allowNone, ManifestOptions* o,
                        std::string* bad);
// The lines of the commands' help texts for those options (a literal, so that each usage
// text stays one string).
#define LUMI_MANIFEST_OPTIONS_HELP                                                           \
    "  --to-version V     the version the patch installs: what DisplayVersion becomes and\n" \
    "                     what the installer shows (default 1.01)\n"                         \
    "  --from-version V   a version the patch applies to; may be given several times\n"      \
    "                     (none: any installed version up to --to-version)\n"

// A manifest's product key and versions, checked; false with *why when a from-version is not
// below the to-version.
bool StartManifest(const ManifestOptions& o, manifest::Manifest* out, std::string* why);

// The manifest of an archive (its bytes as they go into the resource): every file entry
// decoded (keyed ones with passwords from `passwords`, or the default key when null) and
// hashed. False with *why naming the entry that cannot be read.
bool MakeManifest(QSLFileObject& archive, const ManifestOptions& o, PasswordSource* passwords, manifest::Manifest* out,
                  std::string* why);
// The same for the archive file at path (UTF-8).
bool MakeManifestOfFile(const std::string& path, const ManifestOptions& o, PasswordSource* passwords,
                        manifest::Manifest* out, std::string* why);

// The manifest resource as it is stored beside the archive.
bool ManifestResource(const manifest::Manifest& m, peres::Resource* out, std::string* why);

// The manifest of the patch program at path (UTF-8): Absent for a file that is no PE image
// or carries none; *why says what is wrong when Unreadable.
manifest::Presence ReadPatchManifest(const std::string& path, manifest::Manifest* m, std::string* why);
// Checks the archive resource of the image at path against the manifest's size and
// digest; false with *why when it does not match or cannot be read whole.
bool CheckArchiveDigest(const std::string& path, const manifest::Manifest& m, std::string* why);

}  // namespace lumi
