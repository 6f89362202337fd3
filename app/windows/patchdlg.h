// The patch dialog: Start runs the patch, Exit leaves, the system menu opens the version dialog.
//
// The patch runs on a thread of its own, so that the window keeps repainting and moving:
// while it runs Start and Exit are disabled, closing is refused, and the guide text gives
// way to the progress (a line of text above a bar). The outcome message is shown on the
// dialog's thread; then the dialog looks as its template again (or closes).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "app/patchcore.h"
#include "platform/dialog.h"

class CPatchDlg : public app::CPatchCore, public plat::Dialog, public app::PatchUi
{
public:
    CPatchDlg();
    ~CPatchDlg() override;

    // The outcome of the last Start, or none when Start was not pressed.
    bool HasOutcome() const { return m_hasOutcome; }
    app::Outcome GetOutcome() const { return m_outcome; }

    // PatchUi, called by the patch's thread: the outcome message (kept until the patch has
    // ended, then shown by the dialog) and the progress.
    void ShowMessage(const char* pszText, std::uint32_t nStyle) override;
    void OnProgress(std::uint64_t nDone, std::uint64_t nTotal) override;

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
    void RunOnWorker();
    // The look while a patch runs, and back to the template's.
    void BeginPatchView();
    void EndPatchView();
    // The outcome message, then the template's look; closes unless not installed.
    void Finish();

    plat::IconHandle m_hIcon;
    bool m_hasOutcome = false;
    app::Outcome m_outcome = app::Outcome::Failed;
    bool m_patching = false;
    std::string m_message;  // the outcome message, Shift_JIS
    std::uint32_t m_messageStyle = 0;
    std::atomic<std::uint64_t> m_done{0};
    std::atomic<std::uint64_t> m_total{0};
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
}  // namespace app
