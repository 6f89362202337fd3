// The patch dialog's handlers: set-up of its texts, Start, the version entry and the icon.
#include "app/windows/patchdlg.h"

#include <cstdio>
#include <cstdlib>

#include "app/texts.h"
#include "app/windows/aboutdlg.h"
#include "kit/library.h"
#include "platform/crash.h"
#include "resources/resource.h"

namespace app {

const char kFrameText[] = "ルミエルノート - 修正プログラム ";
const char kVersionMenuText[] = "ルミエルノートパッチのバージョン";
const char kVersionLine[] = "ルミエルノート version ";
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

std::string ProgressText(std::uint64_t done, std::uint64_t total)
{
    if (total == 0)
        return "適用中";
    if (done > total)
        done = total;
    const unsigned percent = unsigned(done * 100 / total);
    // Tenths of a MiB, so that a small payload still shows movement.
    const unsigned long long mib = 1024 * 1024;
    char text[160];
    // Short enough for one line of the guide's upper half.
    std::snprintf(text, sizeof text, "適用中 %u%% (%llu.%llu / %llu.%llu MB)", percent,
                  (unsigned long long)(done / mib), (unsigned long long)(done % mib * 10 / mib),
                  (unsigned long long)(total / mib), (unsigned long long)(total % mib * 10 / mib));
    return text;
}

}  // namespace app

CPatchDlg::CPatchDlg() : plat::Dialog(IDD_PATCH_DIALOG), m_hIcon(plat::LoadAppIcon(IDR_MAINFRAME)) {}

// The patch's thread works on this object's members: it must have ended first.
CPatchDlg::~CPatchDlg() { WaitForWork(); }

bool CPatchDlg::OnInitDialog()
{
    plat::Dialog::OnInitDialog();
    AppendSystemMenuItem(IDM_ABOUTBOX, app::kVersionMenuText);
    SetIcon(m_hIcon, true);
    SetIcon(m_hIcon, false);
    SetWindowTitle(app::kProductTitle);
    // The version is the patch's own, from its manifest.
    SetItemText(IDC_FRAME, (std::string(app::kFrameText) + PatchVersion()).c_str());
    std::string guide = GetItemText(IDC_GUIDE);
    SetItemText(IDC_GUIDE, app::ReplaceAll(guide, app::kTitlePlaceholder, app::kProductTitle).c_str());
    return true;
}

void CPatchDlg::OnOK()
{
    // Enter reaches a disabled default button too: one patch at a time.
    if (m_patching)
        return;
    m_patching = true;
    m_message.clear();
    m_messageStyle = 0;
    m_done = 0;
    m_total = 0;
    BeginPatchView();
    if (StartWork([this] { RunOnWorker(); }))
        return;
    // No thread to be had: run here, without repainting until the end.
    m_outcome = RunPatch(*this);
    Finish();
}

void CPatchDlg::OnCancel()
{
    // Exit, Esc, the close box and Alt+F4 all arrive here: refused while the patch runs.
    if (m_patching)
        return;
    plat::Dialog::OnCancel();
}

void CPatchDlg::RunOnWorker()
{
    qgsInitializeTask();
    m_outcome = RunPatch(*this);
    qgsCloseTask();
}

void CPatchDlg::ShowMessage(const char* pszText, std::uint32_t nStyle)
{
    m_message = pszText ? pszText : "";
    m_messageStyle = nStyle;
}

void CPatchDlg::OnProgress(std::uint64_t nDone, std::uint64_t nTotal)
{
    m_total = nTotal;
    m_done = nDone;
    NotifyProgress();
    // End-to-end tests watch the dialog while a patch runs: LUMI_TEST_PROGRESS_PAUSE_MS makes
    // every progress step last at least that long, so that a fast machine cannot finish
    // before the test has looked. Unset (as for every user), nothing waits.
    static const std::uint32_t pause = [] {
        const char* v = std::getenv("LUMI_TEST_PROGRESS_PAUSE_MS");
        return v ? std::uint32_t(std::strtoul(v, nullptr, 10)) : 0u;
    }();
    if (pause)
        plat::SleepMs(pause);
}

void CPatchDlg::OnWorkProgress()
{
    if (!m_patching)
        return;
    const std::uint64_t total = m_total, done = m_done;
    SetItemText(IDC_GUIDE, app::ProgressText(done, total).c_str());
    if (total)
        SetProgressBar(unsigned((done > total ? total : done) * 1000 / total));
}

void CPatchDlg::OnWorkDone() { Finish(); }

void CPatchDlg::BeginPatchView()
{
    EnableItem(plat::kIdOk, false);
    EnableItem(plat::kIdCancel, false);
    EnableClose(false);
    m_guideText = GetItemText(IDC_GUIDE);
    // The guide's upper half takes the progress line, its lower half the bar.
    m_guideMoved = GetItemPlace(IDC_GUIDE, &m_guidePlace);
    if (m_guideMoved) {
        const plat::Dialog::Place& g = m_guidePlace;
        const int half = g.cy / 2;
        SetItemPlace(IDC_GUIDE, {g.x, g.y, g.cx, half});
        m_hasBar = AddProgressBar({g.x, g.y + half + 2, g.cx, g.cy - half - 2});
        if (!m_hasBar)
            SetItemPlace(IDC_GUIDE, g);
    }
    SetItemText(IDC_GUIDE, app::ProgressText(0, 0).c_str());
}

void CPatchDlg::EndPatchView()
{
    if (m_hasBar)
        RemoveProgressBar();
    m_hasBar = false;
    if (m_guideMoved)
        SetItemPlace(IDC_GUIDE, m_guidePlace);
    m_guideMoved = false;
    SetItemText(IDC_GUIDE, m_guideText.c_str());
    EnableItem(plat::kIdOk, true);
    EnableItem(plat::kIdCancel, true);
    EnableClose(true);
    // Disabling Start took the focus away; Enter presses Start again.
    FocusItem(plat::kIdOk);
}

void CPatchDlg::Finish()
{
    m_hasOutcome = true;
    // Start and Exit stay disabled until the user has read the outcome.
    if (!m_message.empty())
        Message(m_message.c_str(), m_messageStyle);
    m_patching = false;
    EndPatchView();
    // Without an installation there is nothing to close for: Start may be pressed again.
    if (m_outcome == app::Outcome::NotInstalled)
        return;
    plat::Dialog::OnOK();
}

bool CPatchDlg::OnSysCommand(unsigned command, std::intptr_t param)
{
    if ((command & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(this, PatchVersion());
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
