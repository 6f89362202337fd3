// The patch dialog: Start runs the patch, Exit leaves, the system menu opens the version dialog.
#pragma once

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

    // PatchUi: the outcome message, owned by the dialog.
    void ShowMessage(const char* pszText, std::uint32_t nStyle) override;

protected:
    bool OnInitDialog() override;
    void OnOK() override;
    bool OnSysCommand(unsigned command, std::intptr_t param) override;
    bool OnPaint() override;
    plat::IconHandle OnQueryDragIcon() override;

private:
    plat::IconHandle m_hIcon;
    bool m_hasOutcome = false;
    app::Outcome m_outcome = app::Outcome::Failed;
};

// The front end's fixed texts, Shift_JIS.
namespace app {
extern const char kFrameText[];         // control 1000 of the patch dialog
extern const char kVersionMenuText[];   // system-menu item and version dialog title
extern const char kVersionLine[];       // control 1002 of the version dialog
extern const char kTitlePlaceholder[];  // "%APP%"
// Replaces every occurrence of what in text by with.
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with);
}  // namespace app
