// lumipatch log add: records files in an install log as one level of the patch engine does.
#include <cstdio>
#include <string>

#include "app/installlog.h"
#include "file/memoryfile.h"
#include "file/rawfile.h"
#include "tools/lumipatch/command.h"

namespace {

const char kUsage[] =
    "usage: lumipatch log add LOGFILE DIRPATH NAME...\n\n"
    "Does to an existing install log (uninst.log) what the patch does for one directory\n"
    "level: finds the directory element for DIRPATH (the level's target directory, one\n"
    "final '\\' dropped; matched without regard to ASCII letter case, by path prefix\n"
    "through nested directory elements), adds a file element for each NAME that it does\n"
    "not list yet, in order, and rewrites LOGFILE in the writer's layout (UTF-8, tabs,\n"
    "CR LF), also when no element matched.\n\n"
    "A log is rewritten only when what was read is exactly what it says: one that cannot\n"
    "be read whole, is damaged or cut short, is not valid in its encoding, or has no XML\n"
    "declaration while its backslashes or quotes could be read in two ways, is left\n"
    "untouched. A UTF-8 byte-order mark is accepted.\n\n"
    "exit status: 0 recorded, 1 LOGFILE cannot be opened, read as described or written\n"
    "(it is then left untouched), 3 no directory element matches DIRPATH (nothing\n"
    "recorded, the log is still rewritten), 64 bad command line.\n";

constexpr int kExitNoDirectory = 3;

int Add(const std::vector<std::string>& args)
{
    if (args.size() < 3) {
        lumi::Error("log add: needs LOGFILE, DIRPATH and at least one NAME (see lumipatch log --help)");
        return lumi::kExitUsage;
    }
    const std::string& path = args[0];
    bool lossy = false;
    std::string narrow = lumi::ToAnsi(path, &lossy);
    ERawFile file;
    if (lossy || narrow.empty() || file.Open(narrow.c_str(), modeRead | modeWrite) != eslErrSuccess) {
        lumi::Error(path + ": cannot open for reading and writing");
        return lumi::kExitFailure;
    }
    EInstallLog log;
    if (log.ReadLog(file) != eslErrSuccess) {
        lumi::Error(path + ": " + EInstallLog::ProblemText(log.GetProblem()) + "; left untouched");
        return lumi::kExitFailure;
    }
    std::u16string dir = lumi::Utf8ToUtf16(args[1]);
    if (!dir.empty() && dir.back() == u'\\')
        dir.pop_back();
    EDescription* node = log.FindDirectory(dir.c_str());
    if (node) {
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (!log.AddFileRecord(node, lumi::Utf8ToUtf16(args[i]).c_str())) {
                lumi::Error(path + ": out of memory; left untouched");
                return lumi::kExitFailure;
            }
        }
    }

    // The document is laid out in memory first so that a short write can be told apart.
    EMemoryFile text;
    if (text.Create(0) != eslErrSuccess || log.WriteLog(text) != eslErrSuccess) {
        lumi::Error(path + ": out of memory; left untouched");
        return lumi::kExitFailure;
    }
    file.Seek(0, FromBegin);
    std::uint32_t n = text.GetLength();
    if (file.Write(text.GetData(), n) != n || file.SetEndOfFile() != eslErrSuccess) {
        lumi::Error(path + ": cannot write");
        return lumi::kExitFailure;
    }
    if (!node) {
        lumi::Error(path + ": no directory element for '" + args[1] + "'; nothing recorded");
        return kExitNoDirectory;
    }
    return lumi::kExitOk;
}

int Run(const std::vector<std::string>& args)
{
    if (args.empty() || args[0] != "add") {
        lumi::Error("log: unknown or missing action (see lumipatch log --help)");
        return lumi::kExitUsage;
    }
    return Add(std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace

LUMI_COMMAND({"log", "add file records to an install log as the patch does", kUsage, Run});
