// lumipatch pack: stores a host directory tree as an archive, raw or in one encoded kind.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/encodetypes.h"
#include "archive/entry_encoders.h"
#include "archive/writer.h"
#include "platform/hostfs.h"
#include "platform/interrupt.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/helptext.h"
#include "tools/lumipatch/packtree.h"
#include "tools/lumipatch/payload.h"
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
           "                      [--threads N] [--progress | --quiet]\n\n"
           "Stores the tree under DIR as the archive FILE: names in code page 932, or in UTF-8\n"
           "where code page 932 cannot express them, time stamps from the files' modification\n"
           "times (UTC). FILE is replaced only once it is complete.\n"
           "Two names in one directory that differ only in ASCII letter case are refused, as\n"
           "are symbolic links to directories and special files.\n\n"
           "--encode KIND stores every file as KIND (directories stay raw):\n" +
           kinds +
           lumi::Wrap(
               "Files of any size are encoded as they are read, in a few MiB of memory per thread (klz codes a "
               "whole file in memory)" +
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
               " (--fallback, the default). A sample decides early: a file larger than 256 KiB whose "
               "four pieces of 64 KiB spread over it do not shrink by 1/32 is not compressed at all; "
               "otherwise the compression is given up as soon as it reaches the file's size, and the "
               "file is read again and stored over it.") +
           "--no-fallback stores every file as KIND even when that makes it larger.\n" +
           lumi::Wrap(
               "--threads N encodes on N threads (default: one per processor, at most 16); the archive "
               "is the same byte for byte whatever their number. The encoded files wait in FILE.spill.part "
               "beside FILE until the archive is written in one pass; it is removed again.") +
           "On success a summary line on stderr says how many files and bytes were stored.\n" LUMI_PROGRESS_HELP
           "\n"
           "exit status: 0 written, 1 DIR unreadable or unsuitable, FILE not writable or a\n"
           "file not encodable; 64 bad command line; 130, 143 interrupted (SIGINT, SIGTERM:\n"
           "nothing is written, the files beside FILE are removed).\n";
}

const std::string kUsage = Usage();

// A request to stop (Ctrl-C, SIGTERM) ends the encoding at once; the files beside the
// output are removed and the exit status is 128 + the signal's number.
std::atomic<int> g_signal{0};

void OnInterrupt(int number)
{
    int none = 0;
    g_signal.compare_exchange_strong(none, number);
}

// The exit status of a run that failed: interrupted, or a failure.
int FailureStatus(const std::string& what)
{
    if (const int n = g_signal.load()) {
        lumi::Error("pack: interrupted; nothing was written");
        return 128 + n;
    }
    lumi::Error(what);
    return lumi::kExitFailure;
}

int Run(const std::vector<std::string>& allArgs)
{
    std::vector<std::string> args = allArgs;
    const lumi::ProgressMode mode = lumi::TakeProgressOptions(args);
    std::string dir, out, passwordFile;
    bool haveDir = false, haveOut = false, fallback = true;
    unsigned threads = 0;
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
        } else if (a == "--threads") {
            char* end = nullptr;
            const unsigned long n = i + 1 < args.size() ? std::strtoul(args[i + 1].c_str(), &end, 10) : 0;
            if (i + 1 >= args.size() || !end || *end || n < 1 || n > lumi::kMaxPayloadThreads) {
                lumi::Error("pack: --threads takes a number from 1 to " + std::to_string(lumi::kMaxPayloadThreads));
                return lumi::kExitUsage;
            }
            threads = unsigned(n);
            ++i;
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
    lumi::PayloadOptions options;
    options.store = type->value == archive::kEncodeRaw;
    options.encode = options.store ? nullptr : type;
    options.password = password;
    options.fallback = fallback;
    options.threads = threads;
    options.cancel = &g_signal;
    lumi::PatchPayload payload;
    std::string failure;
    if (!payload.Gather(dir, options, out, &failure)) {
        lumi::Error(failure);
        return lumi::kExitFailure;
    }
    plat::CatchInterrupts(OnInterrupt);
    lumi::Progress progress("packing", mode);
    if (!payload.Encode(out + ".spill.part", &progress, &failure) ||
        !lumi::WriteReplacing(
            out, [&](QSLFileObject& file, std::string* why) { return payload.Write(file, why); }, &failure)) {
        progress.Clear();
        return FailureStatus(failure);
    }
    plat::CatchInterrupts(nullptr);
    progress.SetFiles(payload.CarriedFiles());
    progress.SetSummaryBytes(payload.CarriedBytes());
    progress.Finish("packed");
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("pack", "store a directory tree as an archive", kUsage.c_str(), Run);
