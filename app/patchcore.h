// The patch procedure and engine shared by the Windows dialog and the command-line tool.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "archive/exeimage.h"
#include "file/rawfile.h"
#include "kit/string.h"

class EInstallLog;
class EDescription;

namespace app {

// The four outcomes of a patch; the numbers are also the tools' exit codes.
enum class Outcome
{
    Applied = 0,
    Failed = 1,
    NotInstalled = 2,
    PayloadNotFound = 3,
};

// Message box styles of the outcome messages.
constexpr std::uint32_t kStyleError = 0x10;        // MB_OK | MB_ICONERROR
constexpr std::uint32_t kStyleInformation = 0x40;  // MB_OK | MB_ICONINFORMATION

// The message text (Shift_JIS) and style of an outcome.
const char* OutcomeMessage(Outcome o);
std::uint32_t OutcomeStyle(Outcome o);

// What the front end supplies: the message box and progress display.
class PatchUi
{
public:
    virtual ~PatchUi() = default;
    virtual void ShowMessage(const char* pszText, std::uint32_t nStyle) = 0;
    // Bytes copied so far of all the payload's bytes, after each piece.
    virtual void OnProgress(std::uint64_t nDone, std::uint64_t nTotal)
    {
        (void)nDone;
        (void)nTotal;
    }
};

class CPatchCore
{
public:
    // Deepest directory nesting the engine follows before it gives up.
    static constexpr std::uint32_t kMaxDepth = 256;
    // Most entries the engine visits in one archive. Directory entries of a damaged or
    // hostile archive may point at the same records over and over, so that a walk would
    // take exponential time; no real payload comes near this.
    static constexpr std::uint64_t kMaxEntries = 200000;

    CPatchCore();
    virtual ~CPatchCore();
    CPatchCore(const CPatchCore&) = delete;
    CPatchCore& operator=(const CPatchCore&) = delete;

    // The Start sequence: install location, embedded archive, application, version entry,
    // and exactly one message through ui.
    Outcome RunPatch(PatchUi& ui);

    // The executable that carries the archive; empty means this program's own file.
    void SetImagePath(const char* pszPath) { m_imagePath = pszPath; }
    // Whether every written file reaches the disk before it replaces the old one.
    void SetDurable(bool durable) { m_durable = durable; }

    // Opens the program file, its resource view and the archive; 0 or non-zero.
    QSLStatus OpenEmbeddedArchive();
    // Applies the archive's current directory to targetDir (which ends with '\').
    QSLStatus ApplyDirectory(EString targetDir);

    virtual EString GetInstallLocation();
    virtual void SetDisplayVersion(const char* pszVersion);

    QRISAArchive& GetArchive() { return m_archive; }

protected:
    // Checks every name of the archive tree below the current directory, and the nesting,
    // before anything is written; adds the bytes of every file to m_total.
    QSLStatus CheckTree(std::uint32_t depth);
    QSLStatus ApplyLevel(const EString& targetDir, std::uint32_t depth);
    // Copies the open entry to a new file at temp and closes the entry.
    QSLStatus CopyEntry(const QRISAArchive::FILE_INFO& info, const EString& temp);
    struct Batch;
    // Installs the files of a batch and records those installed; false when one failed.
    bool Commit(Batch& batch, EInstallLog& log, EDescription* node);

    // Limits of a batch of new files that wait to be installed together.
    static constexpr std::uint64_t kBatchBytes = 64u << 20;
    static constexpr std::size_t kBatchFiles = 256;

    ERawFile m_programFile;
    EXEImageFileObject m_imageView;
    QRISAArchive m_archive;

    EString m_imagePath;
    bool m_durable = true;
    PatchUi* m_ui = nullptr;
    std::uint64_t m_total = 0;
    std::uint64_t m_done = 0;
    std::uint64_t m_visited = 0;
    std::uint8_t* m_buffer = nullptr;  // one 64 KiB transfer buffer for the whole patch
};

// Combines a base path and a name (narrow): see kitJoinPath.
EString JoinPath(const EString& base, const char* pszName);

}  // namespace app
