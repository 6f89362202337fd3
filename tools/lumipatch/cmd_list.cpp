// lumipatch list: one line per archive entry, depth first in the archive's listing order.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"

namespace {

const char kUsage[] =
    "usage: lumipatch list FILE\n\n"
    "Lists every entry of the archive FILE, one line each, depth first in the archive's\n"
    "name order (a directory's entries follow its own line):\n\n"
    "  ENCODE ATTRIBUTES BYTES YYYY-MM-DD HH:MM:SS PATH\n\n"
    "ENCODE and ATTRIBUTES are eight upper-case hexadecimal digits, BYTES is the entry's\n"
    "length in decimal, the time is the entry's stored time stamp, PATH joins the names\n"
    "from the root with '\\' and ends in '\\' for a directory.\n\n"
    "exit status: 0 listed, 1 FILE unreadable or damaged, 64 bad command line.\n";

void PrintEntry(const QRISAArchive::FILE_INFO& e, const std::string& path)
{
    const QRISAArchive::ENTRY_TIME& t = e.ftFileTime;
    std::printf("%08" PRIX32 " %08" PRIX32 " %" PRIu64 " %04u-%02u-%02u %02u:%02u:%02u %s\n", e.dwEncodeType,
                e.dwAttribute, e.nBytes, unsigned(t.nYear), unsigned(t.nMonth), unsigned(t.nDay), unsigned(t.nHour),
                unsigned(t.nMinute), unsigned(t.nSecond), lumi::ToUtf8(path).c_str());
}

int Run(const std::vector<std::string>& args)
{
    if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-')) {
        lumi::Error("list: expects exactly one FILE (see lumipatch list --help)");
        return lumi::kExitUsage;
    }
    const std::string& file = args[0];
    lumi::ArchiveInput input;
    if (!input.OpenOrReport(file))
        return lumi::kExitFailure;
    QRISAArchive& archive = input.Archive();

    struct Printer : lumi::ArchiveVisitor
    {
        void OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override { PrintEntry(e, path); }
        bool OnDirectory(const QRISAArchive::FILE_INFO& e, const std::string& path) override
        {
            PrintEntry(e, path);
            return true;
        }
    } printer;
    std::string what;
    if (!lumi::WalkArchive(archive, printer, &what)) {
        std::fflush(stdout);
        lumi::Error(file + ": " + what);
        return lumi::kExitFailure;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        lumi::Error("list: cannot write to standard output");
        return lumi::kExitFailure;
    }
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("list", "list the entries of an archive", kUsage, Run);
