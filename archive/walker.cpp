// The one depth-first walk over an archive tree, iterative, within one budget.
#include "archive/walker.h"

#include <set>
#include <vector>

namespace archive {
namespace {

// One open directory of the walk: the archive's own loaded listing (it stays loaded while
// the walk is at or below it, since the archive keeps every directory under the current
// one), the next entry to visit, and how much of the walk's path is this directory's.
struct Level
{
    const QRISAArchive::EDirectory* entries;
    std::uint32_t next;
    std::size_t prefixLength;
};

struct ProblemName
{
    WalkProblem problem;
    const char* text;
};

const ProblemName kProblemNames[] = {
    {WalkProblem::None, ""},
    {WalkProblem::Stopped, "walk stopped"},
    {WalkProblem::CannotList, "cannot list the directory"},
    {WalkProblem::Damaged, "damaged directory"},
    {WalkProblem::TooDeep, "directories nested too deeply"},
    {WalkProblem::TooManyEntries, "more entries than any patch holds"},
    {WalkProblem::SharedRecord, "directory record shared with another entry"},
};

// Whether entry i is followed by an entry of the same name (as the archive compares names).
// A listing keeps equal names side by side in stored order; the walk shows only the last of
// them, the one a name-keyed listing of the directory would hold.
bool HiddenByNext(const QRISAArchive::EDirectory& d, std::uint32_t i)
{
    return i + 1 < d.GetCount() && d.GetTagAt(i).CompareTag(d.GetTagAt(i + 1)) == 0;
}

}  // namespace

const char* ArchiveWalker::ProblemText() const
{
    for (const ProblemName& n : kProblemNames)
        if (n.problem == m_problem)
            return n.text;
    return "";
}

QSLStatus ArchiveWalker::Fail(WalkProblem p, const std::string& path)
{
    m_problem = p;
    m_problemPath = path;
    return eslErrGeneral;
}

QSLStatus ArchiveWalker::Walk(WalkVisitor& visitor)
{
    m_problem = WalkProblem::None;
    m_problemPath.clear();
    // Iterative, so that nesting costs heap, not stack. A directory record reached twice
    // would repeat whole subtrees (exponentially, when entries share records level after
    // level), so it counts as damage.
    std::vector<Level> stack;
    std::set<std::uint64_t> seen;
    if (const QMCFile::RECORD_INFO* top = m_archive.GetTopRecord())
        seen.insert(top->nBodyStart);
    std::uint64_t visited = 0;
    // The walk reads each directory's listing where the archive holds it; one path text is
    // cut back to the current directory's part and extended for each entry.
    std::string path;
    const QRISAArchive::EDirectory* root = m_archive.GetCurrentDirectory();
    if (!root)
        return Fail(WalkProblem::CannotList, std::string());
    stack.push_back(Level{root, 0, 0});

    QSLStatus status = eslErrSuccess;
    while (!stack.empty()) {
        Level& level = stack.back();
        // The visitor may open entries but must leave the directory as it found it; a listing
        // that is no longer the archive's current one cannot be read on.
        if (m_archive.GetCurrentDirectory() != level.entries) {
            path.resize(level.prefixLength);
            status = Fail(WalkProblem::CannotList, path);
            break;
        }
        if (level.next >= level.entries->GetCount()) {
            stack.pop_back();
            if (!stack.empty()) {
                m_archive.AscendDirectory();
                visitor.OnLeave();
            }
            continue;
        }
        const std::uint32_t i = level.next++;
        const QRISAArchive::FILE_INFO& e = *level.entries->GetInfo(i);
        if (HiddenByNext(*level.entries, i)) {
            m_entryIndex = i;
            path.resize(level.prefixLength);
            path += e.GetName();
            if (visitor.OnHidden(e, path) == WalkAction::Stop) {
                status = Fail(WalkProblem::Stopped, path);
                break;
            }
            continue;
        }
        m_entryIndex = i;
        path.resize(level.prefixLength);
        path += e.GetName();
        if (++visited > m_maxEntries) {
            status = Fail(WalkProblem::TooManyEntries, path);
            break;
        }
        if (!e.IsDirectory()) {
            if (visitor.OnFile(e, path) == WalkAction::Stop) {
                status = Fail(WalkProblem::Stopped, path);
                break;
            }
            continue;
        }
        path += '\\';
        WalkAction action = visitor.OnDirectory(e, path);
        if (action == WalkAction::Stop) {
            status = Fail(WalkProblem::Stopped, path);
            break;
        }
        if (action == WalkAction::Skip)
            continue;
        // The visitor agreed to enter: it hears OnLeave for this directory whatever follows.
        if (stack.size() >= m_maxDepth) {
            visitor.OnLeave();
            status = Fail(WalkProblem::TooDeep, path);
            break;
        }
        // Descending loads the directory on top of the archive's stack: e and the listings
        // below stay where they are until it is left again.
        if (m_archive.DescendDirectory(e.GetName()) != eslErrSuccess) {
            visitor.OnLeave();
            status = Fail(WalkProblem::Damaged, path);
            break;
        }
        // From here the directory is entered: a failure leaves it through the unwinding below.
        if (!seen.insert(m_archive.GetTopRecord()->nBodyStart).second) {
            m_archive.AscendDirectory();
            visitor.OnLeave();
            status = Fail(WalkProblem::SharedRecord, path);
            break;
        }
        const QRISAArchive::EDirectory* sub = m_archive.GetCurrentDirectory();
        if (!sub) {
            m_archive.AscendDirectory();
            visitor.OnLeave();
            status = Fail(WalkProblem::CannotList, path);
            break;
        }
        stack.push_back(Level{sub, 0, path.size()});
    }
    // Back to the starting directory: one ascent per level entered below it.
    for (std::size_t i = 1; i < stack.size(); ++i) {
        m_archive.AscendDirectory();
        visitor.OnLeave();
    }
    return status;
}

}  // namespace archive
