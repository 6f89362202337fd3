// The patch dialog's handlers: set-up of its texts, Start, the version entry and the icon.
#include "app/windows/patchdlg.h"

#include "app/texts.h"
#include "app/windows/aboutdlg.h"
#include "resources/resource.h"

namespace app {

const char kFrameText[] = "ルミエルノート - 修正プログラム 1.01";
const char kVersionMenuText[] = "ルミエルノートパッチのバージョン";
const char kVersionLine[] = "ルミエルノート version 1.01";
const char kTitlePlaceholder[] = "%APP%";

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with)
{
    if (what.empty())
        return text;
    // Shift_JIS trail bytes can look like ASCII, so the search steps over whole characters.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, what.size(), what) == 0) {
            out += with;
            i += what.size();
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        std::size_t n = lead && i + 1 < text.size() ? 2 : 1;
        out.append(text, i, n);
        i += n;
    }
    return out;
}

}  // namespace app

CPatchDlg::CPatchDlg() : plat::Dialog(IDD_PATCH_DIALOG), m_hIcon(plat::LoadAppIcon(IDR_MAINFRAME)) {}

CPatchDlg::~CPatchDlg() = default;

bool CPatchDlg::OnInitDialog()
{
    plat::Dialog::OnInitDialog();
    AppendSystemMenuItem(IDM_ABOUTBOX, app::kVersionMenuText);
    SetIcon(m_hIcon, true);
    SetIcon(m_hIcon, false);
    SetWindowTitle(app::kProductTitle);
    SetItemText(IDC_FRAME, app::kFrameText);
    std::string guide = GetItemText(IDC_GUIDE);
    SetItemText(IDC_GUIDE, app::ReplaceAll(guide, app::kTitlePlaceholder, app::kProductTitle).c_str());
    return true;
}

void CPatchDlg::OnOK()
{
    m_outcome = RunPatch(*this);
    m_hasOutcome = true;
    // Without an installation there is nothing to close for: Start may be pressed again.
    if (m_outcome == app::Outcome::NotInstalled)
        return;
    plat::Dialog::OnOK();
}

void CPatchDlg::ShowMessage(const char* pszText, std::uint32_t nStyle) { Message(pszText, nStyle); }

bool CPatchDlg::OnSysCommand(unsigned command, std::intptr_t param)
{
    if ((command & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.DoModal();
        return true;
    }
    return plat::Dialog::OnSysCommand(command, param);
}

bool CPatchDlg::OnPaint()
{
    if (!IsMinimised())
        return plat::Dialog::OnPaint();
    PaintCentredIcon(m_hIcon);
    return true;
}

plat::IconHandle CPatchDlg::OnQueryDragIcon() { return m_hIcon; }
