// One depth-first walk over an archive's directory tree, within one budget: nesting depth,
// entries visited, and directory records reached only once.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive.h"

namespace archive {

// What the visitor wants after an entry.
enum class WalkAction
{
    Continue,  // go on (for a directory: enter it)
    Skip,      // a directory's content is passed over (no OnLeave); for a file as Continue
    Stop,      // end the walk; Walk reports it as stopped by the visitor
};

// Receives the entries in the archive's listing order. Paths are narrow, relative to the
// directory the walk started in, joined with '\'; a directory's path ends with '\'.
class WalkVisitor
{
public:
    virtual ~WalkVisitor() = default;
    // The archive's current directory is the entry's own; the visitor may open the entry but
    // leaves that directory current. The entry is the archive's own, valid during the call.
    virtual WalkAction OnFile(const QRISAArchive::FILE_INFO& entry, const std::string& path) = 0;
    virtual WalkAction OnDirectory(const QRISAArchive::FILE_INFO& entry, const std::string& path)
    {
        (void)entry;
        (void)path;
        return WalkAction::Continue;
    }
    // An entry that the walk passes over because the next one has the same name as the
    // archive compares names (only the last of equal names is walked). Stop ends the walk.
    virtual WalkAction OnHidden(const QRISAArchive::FILE_INFO& entry, const std::string& path)
    {
        (void)entry;
        (void)path;
        return WalkAction::Continue;
    }
    // The directory last entered has been left. Follows every OnDirectory answered with
    // Continue, also when the walk ends early or cannot enter the directory after all.
    virtual void OnLeave() {}
};

// Why a walk ended early.
enum class WalkProblem
{
    None,
    Stopped,         // the visitor said Stop
    CannotList,      // no directory is loaded, or the visitor left the one being walked
    Damaged,         // a directory entry whose record cannot be entered
    TooDeep,         // nesting beyond the depth budget
    TooManyEntries,  // more entries than the entry budget
    SharedRecord,    // a directory record reached a second time
};

class ArchiveWalker
{
public:
    // Deepest nesting followed: directories below the starting one, which is level 0.
    static constexpr std::uint32_t kMaxDepth = 256;
    // Most entries visited in one walk; no real payload comes near this.
    static constexpr std::uint64_t kMaxEntries = 200000;

    explicit ArchiveWalker(QRISAArchive& archive) : m_archive(archive) {}

    void SetBudget(std::uint32_t maxDepth, std::uint64_t maxEntries)
    {
        m_maxDepth = maxDepth;
        m_maxEntries = maxEntries;
    }

    // Walks the archive's current directory. Whatever happens, the archive's current
    // directory is the starting one again on return. 0 when the whole tree was visited.
    QSLStatus Walk(WalkVisitor& visitor);

    WalkProblem Problem() const { return m_problem; }
    // During OnFile, OnDirectory and OnHidden: the entry's position in its directory's
    // listing, for QRISAArchive::OpenFileEntryAt.
    std::uint32_t EntryIndex() const { return m_entryIndex; }
    // The path of the entry where the walk ended early (narrow), and a short English text.
    const std::string& ProblemPath() const { return m_problemPath; }
    const char* ProblemText() const;

private:
    QSLStatus Fail(WalkProblem p, const std::string& path);

    QRISAArchive& m_archive;
    std::uint32_t m_maxDepth = kMaxDepth;
    std::uint64_t m_maxEntries = kMaxEntries;
    WalkProblem m_problem = WalkProblem::None;
    std::uint32_t m_entryIndex = 0;
    std::string m_problemPath;
};

}  // namespace archive
