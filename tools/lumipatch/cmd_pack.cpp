// lumipatch pack: stores a host directory tree as an archive, raw or in one encoded kind.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/encodetypes.h"
#include "archive/entry_encoders.h"
#include "archive/writer.h"
#include "platform/hostfs.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/helptext.h"
#include "tools/lumipatch/packtree.h"
#include "tools/lumipatch/progress.h"

namespace {

// The help text; the encode types and what they do come from the table.
std::string Usage()
{
    std::size_t n = 0;
    const archive::EncodeType* rows = archive::EncodeTypes(&n);
    std::size_t width = 0;
    for (std::size_t i = 0; i < n; ++i)
        width = std::max(width, std::strlen(rows[i].name));
    std::string kinds;
    std::vector<std::string> readTwice, fallbacks;
    for (std::size_t i = 0; i < n; ++i) {
        const archive::EncodeType& t = rows[i];
        if (t.NeedsBase())
            continue;  // a delta needs the old file of each entry: mkpatch --from makes them
        kinds += "  " + std::string(t.name) + std::string(width + 2 - std::strlen(t.name), ' ') + t.summary +
                 (i == 0 ? " (the default)" : "") + "\n";
        if (codec::EntryNeedsContentCrc(t.stages))
            readTwice.push_back(t.name);
        const archive::EncodeType* plain = archive::FindEncodeType(t.uncompressed);
        if (plain && plain != &t)
            fallbacks.push_back(std::string(t.name) + " as " + plain->name);
    }
    return "usage: lumipatch pack DIR -o FILE [--encode KIND] [--password-file F] [--no-fallback]\n"
           "                      [--progress | --quiet]\n\n"
           "Stores the tree under DIR as the archive FILE: names in code page 932, or in UTF-8\n"
           "where code page 932 cannot express them, time stamps from the files' modification\n"
           "times (UTC). FILE is replaced only once it is complete.\n"
           "Two names in one directory that differ only in ASCII letter case are refused, as\n"
           "are symbolic links to directories and special files.\n\n"
           "--encode KIND stores every file as KIND (directories stay raw):\n" +
           kinds +
           lumi::Wrap("Files of any size are encoded as they are read, in a few MiB of memory" +
                      (readTwice.empty()
                           ? std::string()
                           : "; " + lumi::JoinList(readTwice) + " read each file twice (its CRC-32 comes first)") +
                      ". The keyed kinds take the first line of the file F as their password, or ask for it "
                      "twice when standard input is a terminal; without either they use the built-in default "
                      "key, which protects nothing. The password (file or terminal) is taken as UTF-8 text and "
                      "used in code page 932; a line that is not valid UTF-8 is taken as code page 932 bytes as "
                      "they are.") +
           lumi::Wrap(
               "A file that its compression does not shrink is stored without it: " + lumi::JoinList(fallbacks, ", ") +
               " (--fallback, the default); the compression is given up as soon as it reaches the "
               "file's size, and the file is read again and stored over it.") +
           "--no-fallback stores every file as KIND even when that makes it larger.\n"
           "On success a summary line on stderr says how many files and bytes were stored.\n" LUMI_PROGRESS_HELP
           "\n"
           "exit status: 0 written, 1 DIR unreadable or unsuitable, FILE not writable or a\n"
           "file not encodable; 64 bad command line.\n";
}

const std::string kUsage = Usage();

int Run(const std::vector<std::string>& allArgs)
{
    std::vector<std::string> args = allArgs;
    const lumi::ProgressMode mode = lumi::TakeProgressOptions(args);
    std::string dir, out, passwordFile;
    bool haveDir = false, haveOut = false, fallback = true;
    const archive::EncodeType* type = archive::FindEncodeType(archive::kEncodeRaw);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--encode") {
            type = i + 1 < args.size() ? archive::FindEncodeTypeByName(args[i + 1].c_str()) : nullptr;
            if (type && type->NeedsBase()) {
                lumi::Error("pack: --encode " + std::string(type->name) +
                            " needs the old file each entry is made against; lumipatch mkpatch --from OLD_DIR makes "
                            "such entries");
                return lumi::kExitUsage;
            }
            if (!type) {
                lumi::Error("pack: --encode needs one of " + lumi::JoinList(lumi::EncodeTypeNames(), ", "));
                return lumi::kExitUsage;
            }
            ++i;
        } else if (a == "--password-file") {
            if (i + 1 >= args.size()) {
                lumi::Error("pack: --password-file needs a file (see lumipatch pack --help)");
                return lumi::kExitUsage;
            }
            passwordFile = args[++i];
        } else if (a == "--fallback") {
            fallback = true;
        } else if (a == "--no-fallback") {
            fallback = false;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 >= args.size() || haveOut) {
                lumi::Error("pack: -o needs one FILE (see lumipatch pack --help)");
                return lumi::kExitUsage;
            }
            out = args[++i];
            haveOut = true;
        } else if (a.size() > 1 && a[0] == '-') {
            lumi::Error("pack: unknown option '" + a + "' (see lumipatch pack --help)");
            return lumi::kExitUsage;
        } else if (!haveDir) {
            dir = a;
            haveDir = true;
        } else {
            lumi::Error("pack: more than one DIR given");
            return lumi::kExitUsage;
        }
    }
    if (!haveDir || !haveOut || out.empty()) {
        lumi::Error("pack: expects DIR -o FILE (see lumipatch pack --help)");
        return lumi::kExitUsage;
    }
    plat::host::Info info;
    if (!plat::host::GetInfo(dir, &info) || info.kind != plat::host::Kind::Directory) {
        lumi::Error(dir + ": not a directory");
        return lumi::kExitFailure;
    }
    std::string narrow;
    if (!lumi::KitPath(out, narrow) || !lumi::KitPath(out + ".part", narrow)) {
        lumi::Error(out + ": path cannot be expressed in code page 932");
        return lumi::kExitFailure;
    }

    lumi::PasswordSource passwords;
    if (!passwords.ReadFileOrReport(passwordFile))
        return lumi::kExitFailure;
    const char* password = passwords.For(*type, true);
    if (passwords.Failed()) {
        lumi::Error("pack: " + passwords.Problem());
        return lumi::kExitFailure;
    }
    if (type->Keyed() && !password)
        lumi::Error("pack: warning: no password given; the entries use the built-in default key");
    std::unique_ptr<QRISAEntryEncoder> encoder(type->NewEncoder(password, fallback));
    if (!encoder) {
        lumi::Error("pack: out of memory");
        return lumi::kExitFailure;
    }

    lumi::HostTree tree;
    std::string failure;
    if (!tree.Gather(dir, type->value != archive::kEncodeRaw ? encoder.get() : nullptr, out, &failure)) {
        lumi::Error(failure);
        return lumi::kExitFailure;
    }
    lumi::Progress progress("packing", mode);
    if (!lumi::WriteReplacing(
            out, [&](QSLFileObject& file, std::string* why) { return tree.Write(file, why, &progress); }, &failure)) {
        progress.Clear();
        lumi::Error(failure);
        return lumi::kExitFailure;
    }
    progress.Finish("packed");
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("pack", "store a directory tree as an archive", kUsage.c_str(), Run);
