// lumipatch pack: stores a host directory tree as an archive, raw or in one encoded kind.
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
#include "tools/lumipatch/packtree.h"
#include "tools/lumipatch/progress.h"

namespace {

const char kUsage[] =
    "usage: lumipatch pack DIR -o FILE [--encode KIND] [--password-file F] [--no-fallback]\n"
    "                      [--progress | --quiet]\n\n"
    "Stores the tree under DIR as the archive FILE: names in code page 932, or in UTF-8\n"
    "where code page 932 cannot express them, time stamps from the files' modification\n"
    "times (UTC). FILE is replaced only once it is complete.\n"
    "Two names in one directory that differ only in ASCII letter case are refused, as\n"
    "are symbolic links to directories and special files.\n\n"
    "--encode KIND stores every file as KIND (directories stay raw):\n"
    "  raw              as it is (the default)\n"
    "  bshf             BSHF cipher, with an XOR checksum\n"
    "  qrisa-n          QRISA-N compression, with an XOR checksum\n"
    "  qrisa-n-bshf     QRISA-N, then BSHF, with an XOR checksum\n"
    "  crypt32          Crypt32 cipher, with a CRC-32\n"
    "  qrisa-n-crypt32  QRISA-N, then Crypt32, with a CRC-32\n"
    "Files of any size are encoded as they are read, in a few MiB of memory; crypt32\n"
    "and qrisa-n-crypt32 read each file twice (its CRC-32 comes first). The keyed kinds take the first line of the file F as their password, or\n"
    "ask for it twice when standard input is a terminal; without either they use the\n"
    "built-in default key, which protects nothing. The password (file or terminal) is\n"
    "taken as UTF-8 text and used in code page 932; a line that is not valid UTF-8 is\n"
    "taken as code page 932 bytes as they are.\n"
    "A file that QRISA-N does not shrink is stored without the compression: qrisa-n as\n"
    "raw, qrisa-n-bshf as bshf, qrisa-n-crypt32 as crypt32 (--fallback, the default);\n"
    "the compression is given up as soon as it reaches the file's size, and the file is\n"
    "read again and stored over it.\n"
    "--no-fallback stores every file as KIND even when that makes it larger.\n"
    "On success a summary line on stderr says how many files and bytes were stored.\n"
    LUMI_PROGRESS_HELP
    "\n"
    "exit status: 0 written, 1 DIR unreadable or unsuitable, FILE not writable or a\n"
    "file not encodable; 64 bad command line.\n";

int Run(const std::vector<std::string>& allArgs)
{
    std::vector<std::string> args = allArgs;
    const lumi::ProgressMode mode = lumi::TakeProgressOptions(args);
    std::string dir, out, passwordFile;
    bool haveDir = false, haveOut = false, fallback = true;
    std::uint32_t encodeType = QRISAArchive::etRaw;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--encode") {
            if (i + 1 >= args.size() || !lumi::EncodeTypeFromName(args[i + 1], encodeType)) {
                lumi::Error("pack: --encode needs one of raw, bshf, qrisa-n, qrisa-n-bshf, crypt32, qrisa-n-crypt32");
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
    const char* password = passwords.For(encodeType, true);
    if (passwords.Failed()) {
        lumi::Error("pack: " + passwords.Problem());
        return lumi::kExitFailure;
    }
    if (lumi::IsKeyedType(encodeType) && !password)
        lumi::Error("pack: warning: no password given; the entries use the built-in default key");
    const archive::EncodeType* type = archive::FindEncodeType(encodeType);
    std::unique_ptr<QRISAEntryEncoder> encoder(type ? type->makeEncoder(password, fallback) : nullptr);
    if (!encoder) {
        lumi::Error("pack: out of memory");
        return lumi::kExitFailure;
    }

    lumi::HostTree tree;
    std::string failure;
    if (!tree.Gather(dir, encodeType != QRISAArchive::etRaw ? encoder.get() : nullptr, out, &failure)) {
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

LUMI_COMMAND("pack", "store a directory tree as an archive", kUsage, Run);
