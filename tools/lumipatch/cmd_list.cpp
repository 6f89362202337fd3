// lumipatch list: one line per archive entry, depth first in the archive's listing order.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <set>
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

typedef QRISAArchive::EDirectory Directory;

struct Level
{
    std::unique_ptr<Directory> entries;
    std::uint32_t next = 0;
    std::string prefix;  // narrow path of the directory, ending in '\' below the root
};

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

    // Iterative walk: nesting depth is bounded only by the file. A directory record reached
    // twice would make the walk repeat whole subtrees, so it is reported as damage.
    std::vector<Level> stack;
    std::set<std::uint64_t> seen;
    stack.emplace_back();
    stack.back().entries.reset(new Directory);
    if (!stack.back().entries || archive.GetFileEntries(*stack.back().entries) != eslErrSuccess) {
        lumi::Error(file + ": cannot list the root directory");
        return lumi::kExitFailure;
    }
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next >= level.entries->GetCount()) {
            stack.pop_back();
            if (!stack.empty())
                archive.AscendDirectory();
            continue;
        }
        const QRISAArchive::FILE_INFO& e = *level.entries->GetInfo(level.next++);
        std::string path = level.prefix + e.GetName();
        if (!e.IsDirectory()) {
            PrintEntry(e, path);
            continue;
        }
        path += '\\';
        PrintEntry(e, path);
        if (archive.DescendDirectory(e.GetName()) != eslErrSuccess) {
            std::fflush(stdout);
            lumi::Error(file + ": " + lumi::ToUtf8(path) + ": damaged directory");
            return lumi::kExitFailure;
        }
        if (!seen.insert(archive.GetTopRecord()->nBodyStart).second) {
            std::fflush(stdout);
            lumi::Error(file + ": " + lumi::ToUtf8(path) + ": directory record shared with another entry");
            return lumi::kExitFailure;
        }
        Level sub;
        sub.entries.reset(new Directory);
        sub.prefix = path;
        if (!sub.entries || archive.GetFileEntries(*sub.entries) != eslErrSuccess) {
            std::fflush(stdout);
            lumi::Error(file + ": " + lumi::ToUtf8(path) + ": cannot list");
            return lumi::kExitFailure;
        }
        stack.push_back(std::move(sub));
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        lumi::Error("list: cannot write to standard output");
        return lumi::kExitFailure;
    }
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("list", "list the entries of an archive", kUsage, Run);
