// The patch dialog: Start runs the patch, Exit leaves, the system menu opens the version dialog.
//
// Before Start it shows the installation folder and the installed version. The patch runs
// on a thread of its own, so that the window keeps repainting and moving: while it runs
// Start is disabled, Exit becomes Cancel (until the commit point, after which the patch
// finishes and Cancel is disabled), and the guide text gives way to the progress (a line
// of text above a bar, and the file being written). The outcome message, with its cause
// when the patch failed, is shown on the dialog's thread; then the dialog looks as its
// template again (or closes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/patchcore.h"
#include "app/windows/patchapp.h"
#include "app/windows/runlog.h"
#include "platform/dialog.h"
#include "platform/sync.h"

class CPatchDlg : public app::CPatchCore, public plat::Dialog, public app::PatchUi
{
public:
    CPatchDlg();
    ~CPatchDlg() override;

    // Runs what the options ask for (the dialog, or with /S the patch alone) and returns the
    // program's exit code: the outcome's code, or 1 when the dialog closed before a patch.
    int Run(const PatchOptions& options);

    // How a directory named by the user (/D=, the folder dialog) was judged.
    enum class DirCheck
    {
        Ok,
        Missing,     // not an existing directory
        NotTheGame,  // neither an install log nor any file that the patch replaces
        NoPayload,   // the program's own patch data cannot be read to compare
    };
    // Judges dir (narrow, with or without a final '\'); force accepts one that is there but
    // does not look like the game's.
    DirCheck CheckInstallDir(const std::string& dir, bool force);
    // From now on the patch goes to dir (full path, narrow) instead of the uninstall entry's.
    void SetInstallDir(const std::string& dir);
    EString GetInstallLocation() override;
    // The version entry where the uninstall entry exists; a directory named by the user
    // without one is patched with no entry to update.
    long SetDisplayVersion(const char* pszVersion) override;
    long GetDisplayVersion(std::string* value, bool* present) override;
    long RemoveDisplayVersion() override;

    // The outcome of the last Start, or none when Start was not pressed.
    bool HasOutcome() const { return m_hasOutcome; }
    app::Outcome GetOutcome() const { return m_outcome; }

    // The message box text of the outcome of the last patch: the outcome's line and, when it
    // failed, its cause (Shift_JIS).
    std::string OutcomeText() const;

    // PatchUi, called by the patch's thread: the outcome message (kept until the patch has
    // ended, then shown by the dialog), the progress, the file being written, the commit.
    void ShowMessage(const char* pszText, std::uint32_t nStyle) override;
    void OnProgress(std::uint64_t nDone, std::uint64_t nTotal) override;
    void OnFile(const char* pszTarget) override;
    void OnCommitting() override;

protected:
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void OnWorkProgress() override;
    void OnWorkDone() override;
    bool OnSysCommand(unsigned command, std::intptr_t param) override;
    bool OnPaint() override;
    plat::IconHandle OnQueryDragIcon() override;

private:
    // RunPatch with the run's record written to the log (when one was asked for).
    app::Outcome RunLogged();
    void RunOnWorker();
    // True when the user named the directory and there is no uninstall entry at all.
    bool WithoutUninstallEntry() const;
    // DisplayVersion of the uninstall entry when it names dir (ending with '\'), else empty.
    static std::string InstalledVersion(const std::string& dir);
    // The folder and version lines from the current installation directory.
    void ShowInstallation();
    // A text for a one-line control, shortened in the middle until it fits.
    void SetFittedText(int id, const std::string& text);
    // The look while a patch runs, and back to the template's.
    void BeginPatchView();
    void EndPatchView();
    // The outcome message, then the template's look; closes unless the patch may be tried
    // again (not installed, files in use).
    void Finish();
    // Whether the last patch was refused by the version check alone (nothing was written)
    // and may go on over it when the player says so: not after /FORCE or a Yes already.
    bool CanForce() const;
    // Whether the last patch failed only because another program holds a file (nothing was
    // changed), so that running it again may succeed.
    bool CanRetry() const;
    // After "not installed": offers the folder dialog; true when a folder was taken.
    bool ChooseFolder();
    // The refusal of a directory named by the user (Shift_JIS).
    static std::string RefusalText(DirCheck check, const std::string& dir);

    plat::IconHandle m_hIcon;
    bool m_hasOutcome = false;
    app::Outcome m_outcome = app::Outcome::Failed;
    bool m_patching = false;
    bool m_force = false;
    bool m_versionForced = false;  // the core goes on over another version (/FORCE, or the player's Yes)
    std::string m_installDir;  // named by the user; empty: the uninstall entry's
    std::string m_runDir;      // the directory of the running patch, ending with '\'
    app::RunLog m_log;
    std::string m_message;  // the outcome message, Shift_JIS
    std::uint32_t m_messageStyle = 0;
    std::atomic<std::uint64_t> m_done{0};
    std::atomic<std::uint64_t> m_total{0};
    std::atomic<bool> m_committing{false};
    std::atomic<bool> m_cancelAsked{false};
    bool m_confirming = false;     // the question about cancelling is open
    bool m_finishPending = false;  // the patch ended while it was

    plat::CriticalSection m_fileLock;
    std::string m_fileNow;    // the target being written (under m_fileLock)
    std::string m_guideText;  // control 1001 as the template set it up
    plat::Dialog::Place m_guidePlace = {};
    bool m_guideMoved = false;
    bool m_hasBar = false;
};

// The front end's fixed texts, Shift_JIS.
namespace app {
extern const char kFrameText[];         // control 1000 of the patch dialog, before the version
extern const char kVersionMenuText[];   // system-menu item and version dialog title
extern const char kVersionLine[];       // control 1002 of the version dialog, before the version
extern const char kTitlePlaceholder[];  // "%APP%"
// Replaces every occurrence of what in text by with.
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with);
// The progress line while a patch runs (Shift_JIS), from bytes copied of all bytes.
std::string ProgressText(std::uint64_t done, std::uint64_t total);
// The longest form of text that fits: text itself, or its start and its end around "…",
// more of the end than of the start (a path's file name stays). Characters of Shift_JIS
// are never split; fits is asked about each candidate.
std::string FitMiddle(const std::string& text, const std::function<bool(const std::string&)>& fits);
// The cause of a failed patch for its message box (Shift_JIS): the file under the
// installation root, what happened in the player's words (one table, by kind), the
// system's own words, and whether the installation is as it was.
std::string FailureCauseText(const CPatchCore::FailureCause& cause, const std::string& root, bool intact);
// The question before a patch over an installation that the version check refused
// (Shift_JIS): the check's message (the installed and the expected version, the first file
// that differs), the versions the patch applies to in the player's words, and whether to
// patch anyway.
std::string ForceQuestionText(const std::string& refusal, const std::vector<std::string>& fromVersions,
                              const std::string& patchVersion);
// The files that other programs hold, for the files-in-use message (Shift_JIS): each file
// under the installation root with the program holding it where the system could tell, the
// first five of them.
std::string FilesInUseText(const std::vector<CPatchCore::FileInUse>& files, const std::string& root);
// target's path below the directory root (which ends with '\'), or target itself when it
// does not lie there. ASCII letters compare without regard to case.
std::string PathUnder(const std::string& target, const std::string& root);
}  // namespace app
