// The refusal of a patch whose files are held open by a running program (the game): found
// before anything is written, every file and program named.
#include "app/patchcore.h"
#include "platform/openfiles.h"

namespace app {

QSLStatus CPatchCore::CheckFilesInUse()
{
    if (m_ignoreOpenFiles)
        return eslErrSuccess;
    // The files that are replaced or removed: the old targets, the logs that are rewritten, and
    // the files the new version no longer has.
    std::vector<std::string> paths;
    for (const PlannedFile& f : m_run.plan)
        if (f.replaces)
            paths.push_back(f.target);
    for (const std::unique_ptr<Level>& level : m_run.levels)
        if (level->logRewritten)
            paths.push_back(level->logPath);
    for (const PlannedRemoval& r : m_run.removals)
        paths.push_back(r.target);
    std::vector<plat::FileHolder> holders;
    if (plat::FindFileHolders(paths, holders) != 0)
        m_run.notes.push_back(m_run.root + ": could not find out whether programs hold the game's files open");
    if (holders.empty())
        return eslErrSuccess;
    for (const plat::FileHolder& h : holders) {
        FileInUse f;
        f.target = h.path;
        f.pid = h.pid;
        f.program = h.program;
        m_run.filesInUse.push_back(std::move(f));
    }
    const FileInUse& first = m_run.filesInUse.front();
    std::string who = first.program.empty() ? std::string("another program") : first.program;
    if (first.pid)
        who += " (PID " + std::to_string(first.pid) + ")";
    return Fail(FailureKind::InUse, first.target, "in use by " + who + "; close it and run the patch again");
}

}  // namespace app
