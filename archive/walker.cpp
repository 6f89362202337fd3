// The one depth-first walk over an archive tree, iterative, within one budget.
#include "archive/walker.h"

#include <memory>
#include <set>
#include <vector>

namespace archive {
namespace {

struct Level
{
    std::unique_ptr<QRISAArchive::EDirectory> entries;
    std::uint32_t next = 0;
    std::string prefix;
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

// A listing of the current directory, or null when memory runs out (kit objects come from
// the kit heap, whose allocation gives null) or none is loaded.
std::unique_ptr<QRISAArchive::EDirectory> List(QRISAArchive& archive)
{
    std::unique_ptr<QRISAArchive::EDirectory> d(new QRISAArchive::EDirectory);
    if (d && archive.GetFileEntries(*d) != eslErrSuccess)
        d.reset();
    return d;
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
    stack.emplace_back();
    stack.back().entries = List(m_archive);
    if (!stack.back().entries)
        return Fail(WalkProblem::CannotList, std::string());

    QSLStatus status = eslErrSuccess;
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next >= level.entries->GetCount()) {
            stack.pop_back();
            if (!stack.empty()) {
                m_archive.AscendDirectory();
                visitor.OnLeave();
            }
            continue;
        }
        const QRISAArchive::FILE_INFO& e = *level.entries->GetInfo(level.next++);
        std::string path = level.prefix + e.GetName();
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
        if (m_archive.DescendDirectory(e.GetName()) != eslErrSuccess) {
            visitor.OnLeave();
            status = Fail(WalkProblem::Damaged, path);
            break;
        }
        // From here the directory is entered: a failure leaves it through the unwinding below.
        Level sub;
        sub.prefix = path;
        if (!seen.insert(m_archive.GetTopRecord()->nBodyStart).second) {
            m_archive.AscendDirectory();
            visitor.OnLeave();
            status = Fail(WalkProblem::SharedRecord, path);
            break;
        }
        sub.entries = List(m_archive);
        if (!sub.entries) {
            m_archive.AscendDirectory();
            visitor.OnLeave();
            status = Fail(WalkProblem::CannotList, path);
            break;
        }
        stack.push_back(std::move(sub));
    }
    // Back to the starting directory: one ascent per level entered below it.
    for (std::size_t i = 1; i < stack.size(); ++i) {
        m_archive.AscendDirectory();
        visitor.OnLeave();
    }
    return status;
}

}  // namespace archive
