// The patch dialog's handlers: set-up of its texts, Start, Cancel, the version entry and the
// icon, and the run as the command line asks for it.
#include "app/windows/patchdlg.h"

#include <cstdio>
#include <cstdlib>

#include "app/registry.h"
#include "app/texts.h"
#include "app/windows/aboutdlg.h"
#include "archive/walker.h"
#include "kit/library.h"
#include "platform/crash.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "resources/resource.h"

namespace {

bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// The byte offsets where the characters of a Shift_JIS text begin, and its end.
std::vector<std::size_t> CharacterStarts(const std::string& text)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        i += IsLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
    }
    starts.push_back(text.size());
    return starts;
}

std::string Folded(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    return out;
}

std::string WithSeparator(std::string dir)
{
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/')
        dir += '\\';
    return dir;
}

}  // namespace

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
        std::size_t n = IsLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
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

std::string FitMiddle(const std::string& text, const std::function<bool(const std::string&)>& fits)
{
    if (fits(text))
        return text;
    static const char kEllipsis[] = "…";
    const std::vector<std::size_t> starts = CharacterStarts(text);
    const std::size_t chars = starts.size() - 1;
    // The form that keeps n characters: a third of them from the start, the rest from the end.
    auto form = [&](std::size_t n) {
        const std::size_t head = n / 3, tail = n - head;
        return text.substr(0, starts[head]) + kEllipsis + text.substr(starts[chars - tail]);
    };
    // The most characters that still fit, by halving (a longer form is never narrower).
    std::size_t low = 0, high = chars;  // form(low) is taken when nothing longer fits
    while (high - low > 1) {
        const std::size_t mid = low + (high - low) / 2;
        if (fits(form(mid)))
            low = mid;
        else
            high = mid;
    }
    return form(low);
}

// What each kind of failure means to the player, and what to do about it.
namespace {
struct CauseWords
{
    CPatchCore::FailureKind kind;
    const char* text;
};
const CauseWords kCauseWords[] = {
    {CPatchCore::FailureKind::General, "ファイルを処理できませんでした。"},
    {CPatchCore::FailureKind::OutOfMemory,
     "メモリが足りません。ほかのプログラムを終了してから、もう一度お試しください。"},
    {CPatchCore::FailureKind::AccessDenied,
     "アクセスが拒否されました (読み取り専用のファイルか、書き込む権限がありません)。"},
    {CPatchCore::FailureKind::DiskFull, "ディスクの空き容量が足りません。空きを作ってから、もう一度お試しください。"},
    {CPatchCore::FailureKind::InUse, "ほかのプログラムが使用中です。ゲームを終了してから、もう一度お試しください。"},
    {CPatchCore::FailureKind::Damaged, "パッチデータが壊れています。パッチをもう一度入手してください。"},
    {CPatchCore::FailureKind::Busy, "ほかのパッチの適用が実行中です。終わってから、もう一度お試しください。"},
    {CPatchCore::FailureKind::Interrupted, "中止されました。"},
    {CPatchCore::FailureKind::WrongVersion, "インストールされているバージョンには、このパッチを適用できません。"},
};
}  // namespace

std::string FailureCauseText(const CPatchCore::FailureCause& cause, const std::string& root, bool intact)
{
    std::string text;
    if (!cause.path.empty())
        text += "対象: " + PathUnder(cause.path, root) + "\n";
    // A failure recorded without its kind is told as a general one.
    const char* words = kCauseWords[0].text;
    for (const CauseWords& w : kCauseWords)
        if (w.kind == cause.kind)
            words = w.text;
    text += std::string("原因: ") + words;
    // The system's own words, as the command-line tool prints them, for whoever helps.
    if (!cause.text.empty())
        text += "\n詳細: " + PathUnder(cause.text, root);
    text += intact ? "\n\nインストール先は元のままです。"
                   : "\n\nインストール先を元に戻しきれませんでした。もう一度パッチを実行すると元に戻します。";
    return text;
}

std::string ForceQuestionText(const std::string& refusal, const std::vector<std::string>& fromVersions,
                              const std::string& patchVersion)
{
    // The check's message names the versions the patch applies to on its second line; the
    // player reads them in Japanese ("up to the patch's own" when the patch lists none).
    static const char kExpected[] = "このパッチの対象: ";
    std::string expected;
    for (const std::string& v : fromVersions)
        expected += (expected.empty() ? "" : "、") + v;
    if (expected.empty())
        expected = patchVersion + " までのバージョン";
    std::string text;
    for (std::size_t at = 0; at < refusal.size();) {
        std::size_t end = refusal.find('\n', at);
        if (end == std::string::npos)
            end = refusal.size();
        const std::string line = refusal.substr(at, end - at);
        text += line.rfind(kExpected, 0) == 0 ? kExpected + expected : line;
        if (end < refusal.size())
            text += '\n';
        at = end + 1;
    }
    return text + "\n\nそれでも適用しますか?\n「はい」を選ぶと、このパッチのファイルをすべて書き込みます。";
}

std::string FilesInUseText(const std::vector<CPatchCore::FileInUse>& files, const std::string& root)
{
    constexpr std::size_t kShown = 5;
    std::string text = "使用中のファイル:";
    for (std::size_t i = 0; i < files.size() && i < kShown; ++i) {
        const CPatchCore::FileInUse& f = files[i];
        text += "\n" + PathUnder(f.target, root) + ": ";
        if (f.program.empty())
            text += "使用しているプログラムは分かりません";
        else
            text += f.program + (f.pid ? " (PID " + std::to_string(f.pid) + ")" : std::string());
    }
    if (files.size() > kShown)
        text += "\nほか " + std::to_string(files.size() - kShown) + " 個";
    return text;
}

std::string PathUnder(const std::string& target, const std::string& root)
{
    if (!root.empty() && target.size() > root.size() && Folded(target.substr(0, root.size())) == Folded(root))
        return target.substr(root.size());
    return target;
}

}  // namespace app

CPatchDlg::CPatchDlg() : plat::Dialog(IDD_PATCH_DIALOG), m_hIcon(plat::LoadAppIcon(IDR_MAINFRAME)) {}

// The patch's thread works on this object's members: it must have ended first.
CPatchDlg::~CPatchDlg() { WaitForWork(); }

int CPatchDlg::Run(const PatchOptions& options)
{
    m_force = options.force;
    // /FORCE also goes on over an installation of another version; the dialog asks instead.
    SetForce(options.force);
    m_versionForced = options.force;
    if (!options.logPath.empty() && !m_log.Open(plat::FullPath(options.logPath.c_str()))) {
        if (!options.silent)
            plat::AppMessage(("記録ファイルを作成できません: " + options.logPath).c_str(), plat::kMbIconError);
        return int(app::Outcome::Failed);
    }
    m_log.Line(std::string("Patch ") + PatchVersion() + " (" + app::kProductTitle + ")");
    if (!options.dir.empty()) {
        const std::string full = plat::FullPath(options.dir.c_str());
        const DirCheck check = CheckInstallDir(full, options.force);
        m_log.Line("installation directory given: " + options.dir + (options.force ? " (forced)" : ""));
        if (check != DirCheck::Ok) {
            const std::string refusal = RefusalText(check, full);
            m_log.Line("refused: " + refusal);
            const app::Outcome outcome = check == DirCheck::NoPayload ? app::Outcome::PayloadNotFound
                                                                      : app::Outcome::NotInstalled;
            m_log.Line("exit code: " + std::to_string(int(outcome)));
            if (!options.silent)
                plat::AppMessage(refusal.c_str(), plat::kMbIconError);
            return int(outcome);
        }
        SetInstallDir(full);
    }
    if (options.silent) {
        m_outcome = RunLogged();
        m_hasOutcome = true;
    } else {
        DoModal();
    }
    const int code = m_hasOutcome ? int(m_outcome) : int(app::Outcome::Failed);
    if (!m_hasOutcome)
        m_log.Line("closed without patching");
    m_log.Line("exit code: " + std::to_string(code));
    return code;
}

CPatchDlg::DirCheck CPatchDlg::CheckInstallDir(const std::string& dir, bool force)
{
    const std::string root = WithSeparator(dir);
    if (root.empty() || !plat::IsDirectory(root.c_str()))
        return DirCheck::Missing;
    if (force)
        return DirCheck::Ok;
    if (plat::PathExists((root + app::kInstallLogName).c_str()))
        return DirCheck::Ok;
    if (OpenEmbeddedArchive() != eslErrSuccess)
        return DirCheck::NoPayload;
    // Any file of the patch that is there already: the directory holds the game.
    struct Finder : archive::WalkVisitor
    {
        const std::string& root;
        bool found = false;
        explicit Finder(const std::string& r) : root(r) {}
        archive::WalkAction OnFile(const QRISAArchive::FILE_INFO&, const std::string& path) override
        {
            found = plat::PathKinds({root + path})[0] == plat::PathKind::File;
            return found ? archive::WalkAction::Stop : archive::WalkAction::Continue;
        }
    } finder(root);
    archive::ArchiveWalker walker(GetArchive());
    walker.Walk(finder);
    return finder.found ? DirCheck::Ok : DirCheck::NotTheGame;
}

std::string CPatchDlg::RefusalText(DirCheck check, const std::string& dir)
{
    switch (check) {
    case DirCheck::Ok: break;
    case DirCheck::Missing: return "指定されたフォルダーがありません。\n" + dir;
    case DirCheck::NotTheGame:
        return std::string("指定されたフォルダーは") + app::kProductTitle + "のインストール先ではないようです。\n" +
               dir +
               "\n(uninst.log も、パッチが置き換えるファイルもありません。それでも適用するには /FORCE "
               "を付けてください。)";
    case DirCheck::NoPayload: return app::OutcomeMessage(app::Outcome::PayloadNotFound);
    }
    return std::string();
}

void CPatchDlg::SetInstallDir(const std::string& dir) { m_installDir = WithSeparator(dir); }

EString CPatchDlg::GetInstallLocation()
{
    if (!m_installDir.empty())
        return EString(m_installDir.c_str());
    return app::CPatchCore::GetInstallLocation();
}

bool CPatchDlg::WithoutUninstallEntry() const
{
    if (m_installDir.empty())
        return false;
    plat::RegKey key = plat::kInvalidRegKey;
    const long r = plat::RegistryOpen(plat::kRegLocalMachine, app::kUninstallKey, plat::kKeyQueryValue, &key);
    if (r == plat::kRegOk)
        plat::RegistryClose(key);
    return r == plat::kRegNotFound;
}

long CPatchDlg::SetDisplayVersion(const char* pszVersion)
{
    return WithoutUninstallEntry() ? plat::kRegOk : app::CPatchCore::SetDisplayVersion(pszVersion);
}

long CPatchDlg::GetDisplayVersion(std::string* value, bool* present)
{
    if (!WithoutUninstallEntry())
        return app::CPatchCore::GetDisplayVersion(value, present);
    value->clear();
    *present = false;
    return plat::kRegOk;
}

long CPatchDlg::RemoveDisplayVersion()
{
    return WithoutUninstallEntry() ? plat::kRegOk : app::CPatchCore::RemoveDisplayVersion();
}

app::Outcome CPatchDlg::RunLogged()
{
    // A run after another (Retry) reads the program's payload afresh from its first byte.
    m_archive.Close();
    m_imageView.Close();
    m_programFile.Close();
    m_runDir = GetInstallLocation().GetString();
    m_log.Line("installation: " + (m_runDir.empty() ? std::string("(not installed)") : m_runDir));
    if (!m_runDir.empty()) {
        const std::string installed = InstalledVersion(m_runDir);
        m_log.Line("installed version: " + (installed.empty() ? std::string("(unknown)") : installed));
    }
    const app::Outcome outcome = RunPatch(*this);
    if (m_log.IsOpen()) {
        const std::string& failure = GetFailure();
        const std::string& failedPath = GetFailureCause().path;
        for (const app::PlannedFile& f : GetPlan()) {
            std::string result;
            if (outcome == app::Outcome::Applied)
                result = f.replaces ? "replaced" : "added";
            else if (!failedPath.empty() && Folded(failedPath) == Folded(f.target))
                result = "failed";
            else
                result = "unchanged";
            m_log.Line("file: " + f.target + ": " + result);
        }
        if (!failure.empty())
            m_log.Line("cause: " + failure);
        if (GetFailureCause().kind == FailureKind::Interrupted) {
            plat::Guard g(m_fileLock);
            m_log.Line("cancelled while preparing; the last file begun: " + (m_fileNow.empty() ? "(none)" : m_fileNow));
        }
        for (const std::string& note : GetNotes())
            m_log.Line("note: " + note);
        m_log.Line(std::string("outcome: ") + app::OutcomeMessage(outcome));
    }
    return outcome;
}

std::string CPatchDlg::OutcomeText() const
{
    std::string text = m_message;
    if (m_outcome == app::Outcome::Applied || m_outcome == app::Outcome::NotInstalled)
        return text;
    if (m_outcome == app::Outcome::FilesInUse && !GetFilesInUse().empty())
        return text + "\n\n" + app::FilesInUseText(GetFilesInUse(), m_runDir);
    const FailureCause& cause = GetFailureCause();
    if (cause.kind != FailureKind::None || !cause.text.empty())
        text += "\n\n" + app::FailureCauseText(cause, m_runDir, IsInstallationIntact());
    return text;
}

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
    ShowInstallation();
    return true;
}

void CPatchDlg::SetFittedText(int id, const std::string& text)
{
    SetItemText(id, app::FitMiddle(text, [this, id](const std::string& t) { return TextFits(id, t.c_str()); }).c_str());
}

std::string CPatchDlg::InstalledVersion(const std::string& dir)
{
    // The uninstall entry's version belongs to the directory it names.
    const std::string registered = app::ReadInstallLocation().GetString();
    if (dir.empty() || Folded(WithSeparator(registered)) != Folded(dir))
        return std::string();
    ERegistryKey key;
    if (key.OpenKey(plat::kRegLocalMachine, app::kUninstallKey, plat::kKeyQueryValue) != eslErrSuccess)
        return std::string();
    return key.QueryString("DisplayVersion", "").GetString();
}

void CPatchDlg::ShowInstallation()
{
    const std::string dir = GetInstallLocation().GetString();
    SetFittedText(IDC_FOLDER, "インストール先: " + (dir.empty() ? std::string("見つかりません") : dir));
    const std::string installed = InstalledVersion(dir);
    SetFittedText(IDC_INSTALLED, "インストール済みのバージョン: " +
                                     (installed.empty() ? std::string("不明") : installed) + " → " + PatchVersion());
    SetItemText(IDC_FILE, "");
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
    m_committing = false;
    {
        plat::Guard g(m_fileLock);
        m_fileNow.clear();
    }
    BeginPatchView();
    if (StartWork([this] { RunOnWorker(); }))
        return;
    // No thread to be had: run here, without repainting until the end.
    m_outcome = RunLogged();
    Finish();
}

void CPatchDlg::OnCancel()
{
    // Exit, Esc, the close box and Alt+F4 all arrive here. While the patch prepares they ask
    // it to stop (it then puts everything back); after the commit point nothing stops it.
    if (!m_patching) {
        plat::Dialog::OnCancel();
        return;
    }
    if (m_committing || m_cancelAsked || m_confirming)
        return;
    // Asked first, so that a stray Enter on the focused button does not end the patch. The
    // patch goes on meanwhile; if it ends first, its outcome waits for the answer.
    m_confirming = true;
    const bool yes = Message("パッチの適用を中止しますか?\n中止すると、インストール先は元のままになります。",
                             plat::kMbYesNo | plat::kMbIconWarning | plat::kMbDefaultButton2) == plat::kIdYes;
    m_confirming = false;
    if (yes && !m_finishPending && !m_committing) {
        m_cancelAsked = true;
        RequestCancel();
        EnableItem(plat::kIdCancel, false);
        SetItemText(plat::kIdCancel, "中止中…");
    }
    if (m_finishPending) {
        m_finishPending = false;
        Finish();
    }
}

void CPatchDlg::RunOnWorker()
{
    qgsInitializeTask();
    m_outcome = RunLogged();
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

void CPatchDlg::OnFile(const char* pszTarget)
{
    {
        plat::Guard g(m_fileLock);
        m_fileNow = pszTarget ? pszTarget : "";
    }
    NotifyProgress();
}

void CPatchDlg::OnCommitting()
{
    m_committing = true;
    NotifyProgress();
}

void CPatchDlg::OnWorkProgress()
{
    if (!m_patching)
        return;
    const std::uint64_t total = m_total, done = m_done;
    SetItemText(IDC_GUIDE, app::ProgressText(done, total).c_str());
    if (total)
        SetProgressBar(unsigned((done > total ? total : done) * 1000 / total));
    std::string file;
    {
        plat::Guard g(m_fileLock);
        file = m_fileNow;
    }
    if (!file.empty())
        SetFittedText(IDC_FILE, "書き込み中: " + app::PathUnder(file, m_runDir));
    if (m_committing)
        EnableItem(plat::kIdCancel, false);
}

void CPatchDlg::OnWorkDone()
{
    if (m_confirming)
        m_finishPending = true;  // shown once the question about cancelling is answered
    else
        Finish();
}

void CPatchDlg::BeginPatchView()
{
    EnableItem(plat::kIdOk, false);
    m_cancelAsked = false;
    SetItemText(plat::kIdCancel, "中止");
    // Esc reaches the dialog only through a control that has the focus.
    FocusItem(plat::kIdCancel);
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
    // The guide takes back the room of the progress line and the bar as they are now: a
    // window moved to a monitor of another DPI has them at its new scale.
    plat::Dialog::Place line, bar;
    if (m_hasBar && GetItemPlace(IDC_GUIDE, &line) && GetItemPlace(kProgressBarId, &bar))
        m_guidePlace = {line.x, line.y, line.cx, bar.y + bar.cy - line.y};
    if (m_hasBar)
        RemoveProgressBar();
    m_hasBar = false;
    if (m_guideMoved)
        SetItemPlace(IDC_GUIDE, m_guidePlace);
    m_guideMoved = false;
    SetItemText(IDC_GUIDE, m_guideText.c_str());
    SetItemText(plat::kIdCancel, "終了");
    SetItemText(IDC_FILE, "");
    EnableItem(plat::kIdOk, true);
    EnableItem(plat::kIdCancel, true);
    EnableClose(true);
    // Disabling Start took the focus away; Enter presses Start again.
    FocusItem(plat::kIdOk);
}

void CPatchDlg::Finish()
{
    m_hasOutcome = true;
    // A failed patch changed nothing: the bar does not stay where the copying stopped.
    if (m_outcome != app::Outcome::Applied) {
        SetProgressBar(0);
        SetItemText(IDC_FILE, "");
    }
    // Without an installation nothing ran, and there is nothing to close for: the dialog
    // looks as before, the user may name the folder, or press Start again.
    const bool stay = m_outcome == app::Outcome::NotInstalled;
    if (stay)
        EndPatchView();
    // The buttons stay disabled until the user has read the outcome.
    EnableItem(plat::kIdOk, false);
    EnableItem(plat::kIdCancel, false);
    EnableClose(false);
    bool retry = false;
    bool force = false;
    if (stay) {
        const std::string ask = m_message + "\n\nインストール先のフォルダーを選びますか?";
        if (Message(ask.c_str(), plat::kMbYesNo | plat::kMbIconError) == plat::kIdYes)
            ChooseFolder();
    } else if (CanForce()) {
        // The version check refused before anything was written: the player decides whether
        // the patch goes on over it (No, the default, keeps the installation as it is).
        const app::ManifestCheck& manifest = GetManifest();
        const std::string ask = app::ForceQuestionText(
            m_message, manifest.Present() ? manifest.Get().fromVersions : std::vector<std::string>(), PatchVersion());
        force = Message(ask.c_str(), plat::kMbYesNo | plat::kMbIconWarning | plat::kMbDefaultButton2) == plat::kIdYes;
        m_log.Line(force ? "wrong version: patching anyway, as the player chose"
                         : "wrong version: the player kept the installation as it is");
    } else if (CanRetry()) {
        // Nothing was changed: once the other program lets go, the patch may run again.
        const std::string ask = OutcomeText() + "\n\nそのプログラムを終了してから「再試行」を押してください。";
        retry = Message(ask.c_str(), plat::kMbRetryCancel | plat::kMbIconWarning) == plat::kIdRetry;
    } else if (!m_message.empty()) {
        Message(OutcomeText().c_str(), m_messageStyle);
    }
    m_patching = false;
    EndPatchView();
    if (retry) {
        m_log.Line("retry");
        OnOK();
    } else if (force) {
        m_versionForced = true;
        SetForce(true);
        OnOK();
    } else if (!stay) {
        plat::Dialog::OnOK();
    }
}

bool CPatchDlg::CanForce() const
{
    return m_outcome == app::Outcome::WrongVersion && !m_versionForced && IsInstallationIntact();
}

bool CPatchDlg::CanRetry() const
{
    if (m_outcome == app::Outcome::FilesInUse)
        return true;
    return m_outcome == app::Outcome::Failed && GetFailureCause().kind == FailureKind::InUse && IsInstallationIntact();
}

bool CPatchDlg::ChooseFolder()
{
    std::string dir;
    while (
        AskFolder((std::string(app::kProductTitle) + "のインストール先のフォルダーを選んでください。").c_str(), &dir)) {
        const DirCheck check = CheckInstallDir(dir, m_force);
        if (check == DirCheck::Ok) {
            SetInstallDir(dir);
            m_log.Line("installation directory chosen: " + dir);
            ShowInstallation();
            return true;
        }
        Message(RefusalText(check, dir).c_str(), plat::kMbIconError);
    }
    return false;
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
