// Modal dialogs from resource templates, their message dispatch and message boxes on Windows.
#include "platform/dialog.h"

#include <windows.h>

#include <shlobj.h>

#include <new>

#include "platform/win32/dialog_text.h"
#include "platform/win32/sysdll.h"

namespace plat {

// The dialog procedure's way into the handlers.
struct DialogAccess
{
    static void Attach(Dialog* d, HWND w) { d->m_window = w; }
    static void Detach(Dialog* d)
    {
        d->m_window = nullptr;
        d->m_progressBar = nullptr;  // destroyed with its parent
    }
    static bool InitDialog(Dialog* d) { return d->OnInitDialog(); }
    static void Ok(Dialog* d) { d->OnOK(); }
    static void Cancel(Dialog* d) { d->OnCancel(); }
    static bool SysCommand(Dialog* d, unsigned c, std::intptr_t p) { return d->OnSysCommand(c, p); }
    static bool Paint(Dialog* d) { return d->OnPaint(); }
    static IconHandle QueryDragIcon(Dialog* d) { return d->OnQueryDragIcon(); }
    static HWND Window(const Dialog* d) { return static_cast<HWND>(d ? d->m_window : nullptr); }
    static void RunWork(Dialog* d) { d->m_work(); }
    static void WorkProgress(Dialog* d)
    {
        d->m_progressPosted = false;
        d->OnWorkProgress();
    }
    static void WorkDone(Dialog* d)
    {
        d->WaitForWork();
        d->OnWorkDone();
    }
};

namespace {

// Messages that the work's thread posts to the dialog.
constexpr UINT kMsgWorkProgress = WM_APP + 0x101;
constexpr UINT kMsgWorkDone = WM_APP + 0x102;

// Progress bar messages and class of the common controls (commctrl.h).
constexpr UINT kPbmSetPos = WM_USER + 2;
constexpr UINT kPbmSetRange32 = WM_USER + 6;
constexpr DWORD kIccProgressClass = 0x20;
const wchar_t kProgressClass[] = L"msctls_progress32";

struct WorkStart
{
    Dialog* dialog;
    HWND window;
};

void WorkThread(void* param)
{
    WorkStart start = *static_cast<WorkStart*>(param);
    delete static_cast<WorkStart*>(param);
    DialogAccess::RunWork(start.dialog);
    PostMessageW(start.window, kMsgWorkDone, 0, 0);
}

// The common controls' progress bar class, registered once; false when comctl32 is missing.
bool ProgressClassReady()
{
    struct InitControls
    {
        DWORD size;
        DWORD classes;
    };
    typedef BOOL(WINAPI * InitFn)(const InitControls*);
    static const bool ready = [] {
        InitFn init = reinterpret_cast<InitFn>(
            reinterpret_cast<void (*)()>(SystemProc("comctl32.dll", "InitCommonControlsEx")));
        InitControls ic = {sizeof(InitControls), kIccProgressClass};
        return init && init(&ic);
    }();
    return ready;
}

// Puts a new dialog in the middle of its owner, or without a visible owner in the middle of
// the work area of the screen, and keeps it inside that work area.
void Centre(HWND w)
{
    RECT r;
    if (!GetWindowRect(w, &r))
        return;
    HWND owner = GetWindow(w, GW_OWNER);
    if (owner && (!IsWindowVisible(owner) || IsIconic(owner)))
        owner = nullptr;
    MONITORINFO mi;
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoW(MonitorFromWindow(owner ? owner : w, MONITOR_DEFAULTTOPRIMARY), &mi) &&
        !SystemParametersInfoW(SPI_GETWORKAREA, 0, &mi.rcWork, 0))
        return;
    const RECT area = mi.rcWork;
    RECT around = area;
    if (owner)
        GetWindowRect(owner, &around);
    const LONG cx = r.right - r.left, cy = r.bottom - r.top;
    LONG x = around.left + (around.right - around.left - cx) / 2;
    LONG y = around.top + (around.bottom - around.top - cy) / 2;
    if (x + cx > area.right)
        x = area.right - cx;
    if (y + cy > area.bottom)
        y = area.bottom - cy;
    if (x < area.left)
        x = area.left;
    if (y < area.top)
        y = area.top;
    SetWindowPos(w, nullptr, int(x), int(y), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Dialog procedures report "handled" as TRUE and put a message's own result in
// DWLP_MSGRESULT, except for the few messages whose result is returned directly.
INT_PTR Handled(HWND w, LRESULT result)
{
    SetWindowLongPtrW(w, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CALLBACK DialogProc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_INITDIALOG) {
        auto* d = reinterpret_cast<Dialog*>(lp);
        SetWindowLongPtrW(w, DWLP_USER, lp);
        DialogAccess::Attach(d, w);
        Centre(w);
        return DialogAccess::InitDialog(d) ? TRUE : FALSE;
    }
    auto* d = reinterpret_cast<Dialog*>(GetWindowLongPtrW(w, DWLP_USER));
    if (!d)
        return FALSE;
    switch (msg) {
    case WM_COMMAND:
        // Buttons, Enter and Esc arrive as BN_CLICKED (0, also the code of menu commands).
        if (HIWORD(wp) == BN_CLICKED && LOWORD(wp) == IDOK) {
            DialogAccess::Ok(d);
            return Handled(w, 0);
        }
        if (HIWORD(wp) == BN_CLICKED && LOWORD(wp) == IDCANCEL) {
            DialogAccess::Cancel(d);
            return Handled(w, 0);
        }
        return FALSE;
    case WM_SYSCOMMAND:
        return DialogAccess::SysCommand(d, unsigned(wp), std::intptr_t(lp)) ? Handled(w, 0) : FALSE;
    case WM_PAINT:
        return DialogAccess::Paint(d) ? Handled(w, 0) : FALSE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(DialogAccess::QueryDragIcon(d));
    case kMsgWorkProgress:
        DialogAccess::WorkProgress(d);
        return Handled(w, 0);
    case kMsgWorkDone:
        DialogAccess::WorkDone(d);
        return Handled(w, 0);
    case WM_NCDESTROY:
        SetWindowLongPtrW(w, DWLP_USER, 0);
        DialogAccess::Detach(d);
        return FALSE;
    default:
        return FALSE;
    }
}

std::wstring ModuleFileNameW()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()));
        if (n == 0)
            return std::wstring();
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 0x8000)
            return std::wstring();
        path.resize(path.size() * 2);
    }
}

// The executable's file name without directory and extension, as the caption of message boxes.
std::wstring AppNameW()
{
    std::wstring name = ModuleFileNameW();
    std::wstring::size_type slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        name.erase(0, slash + 1);
    std::wstring::size_type dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0)
        name.erase(dot);
    return name;
}

int MessageW(HWND owner, const char* text, unsigned style)
{
    std::wstring caption = AppNameW();
    return MessageBoxW(owner, ToWide(text).c_str(), caption.c_str(), style);
}

}  // namespace

Dialog::Dialog(unsigned templateId, Dialog* parent) : m_templateId(templateId), m_parent(parent) {}

Dialog::~Dialog()
{
    WaitForWork();
    if (HWND w = DialogAccess::Window(this)) {
        SetWindowLongPtrW(w, DWLP_USER, 0);
        DestroyWindow(w);
    }
}

std::intptr_t Dialog::DoModal()
{
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_templateId), DialogAccess::Window(m_parent),
                           DialogProc, reinterpret_cast<LPARAM>(this));
}

void Dialog::EndDialog(int result)
{
    if (HWND w = DialogAccess::Window(this))
        ::EndDialog(w, result);
}

bool Dialog::OnSysCommand(unsigned, std::intptr_t) { return false; }

bool Dialog::StartWork(std::function<void()> work)
{
    HWND w = DialogAccess::Window(this);
    if (m_thread.Started() || !w || !work)
        return false;
    m_work = std::move(work);
    auto* start = new (std::nothrow) WorkStart{this, w};
    if (!start || !m_thread.Start(WorkThread, start)) {
        delete start;
        m_work = nullptr;
        return false;
    }
    return true;
}

void Dialog::WaitForWork()
{
    if (!m_thread.Started())
        return;
    m_thread.Join();
    m_work = nullptr;
}

void Dialog::NotifyProgress()
{
    HWND w = DialogAccess::Window(this);
    if (w && !m_progressPosted.exchange(true) && !PostMessageW(w, kMsgWorkProgress, 0, 0))
        m_progressPosted = false;
}

void Dialog::EnableItem(int id, bool enable)
{
    if (HWND item = GetDlgItem(DialogAccess::Window(this), id))
        EnableWindow(item, enable ? TRUE : FALSE);
}

void Dialog::FocusItem(int id)
{
    HWND w = DialogAccess::Window(this);
    if (HWND item = GetDlgItem(w, id))
        SendMessageW(w, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item), TRUE);
}

void Dialog::EnableClose(bool enable)
{
    if (HMENU menu = GetSystemMenu(DialogAccess::Window(this), FALSE))
        EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
}

bool Dialog::GetItemPlace(int id, Place* place) const
{
    HWND w = DialogAccess::Window(this);
    HWND item = GetDlgItem(w, id);
    RECT r;
    if (!item || !GetWindowRect(item, &r))
        return false;
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
    *place = Place{int(r.left), int(r.top), int(r.right - r.left), int(r.bottom - r.top)};
    return true;
}

void Dialog::SetItemPlace(int id, const Place& place)
{
    if (HWND item = GetDlgItem(DialogAccess::Window(this), id))
        MoveWindow(item, place.x, place.y, place.cx, place.cy, TRUE);
}

bool Dialog::AddProgressBar(const Place& place)
{
    HWND w = DialogAccess::Window(this);
    if (m_progressBar || !w || !ProgressClassReady())
        return false;
    HWND bar = CreateWindowExW(0, kProgressClass, nullptr, WS_CHILD | WS_VISIBLE, place.x, place.y, place.cx, place.cy,
                               w, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kProgressBarId)),
                               GetModuleHandleW(nullptr), nullptr);
    if (!bar)
        return false;
    SendMessageW(bar, kPbmSetRange32, 0, 1000);
    m_progressBar = bar;
    return true;
}

void Dialog::SetProgressBar(unsigned permille)
{
    if (m_progressBar)
        SendMessageW(static_cast<HWND>(m_progressBar), kPbmSetPos, permille > 1000 ? 1000 : permille, 0);
}

void Dialog::RemoveProgressBar()
{
    if (m_progressBar)
        DestroyWindow(static_cast<HWND>(m_progressBar));
    m_progressBar = nullptr;
}

void Dialog::SetWindowTitle(const char* text) { SetWindowTextW(DialogAccess::Window(this), ToWide(text).c_str()); }

std::string Dialog::GetItemText(int id) const
{
    HWND item = GetDlgItem(DialogAccess::Window(this), id);
    if (!item)
        return std::string();
    int n = GetWindowTextLengthW(item);
    std::wstring text(std::size_t(n) + 1, L'\0');
    n = GetWindowTextW(item, &text[0], n + 1);
    text.resize(n > 0 ? std::size_t(n) : 0);
    return ToNarrow(text);
}

void Dialog::SetItemText(int id, const char* text)
{
    SetDlgItemTextW(DialogAccess::Window(this), id, ToWide(text).c_str());
}

bool Dialog::TextFits(int id, const char* text) const
{
    HWND item = GetDlgItem(DialogAccess::Window(this), id);
    RECT rc;
    if (!item || !GetClientRect(item, &rc))
        return false;
    HDC dc = GetDC(item);
    if (!dc)
        return false;
    HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendMessageW(item, WM_GETFONT, 0, 0));
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    const std::wstring wide = ToWide(text);
    SIZE size = {0, 0};
    const BOOL measured = GetTextExtentPoint32W(dc, wide.c_str(), int(wide.size()), &size);
    if (old)
        SelectObject(dc, old);
    ReleaseDC(item, dc);
    return measured && size.cx <= rc.right - rc.left;
}

namespace {

// Opens the folder dialog on the folder of programs, where games are installed.
int CALLBACK FolderDialogStart(HWND w, UINT msg, LPARAM, LPARAM data)
{
    if (msg == BFFM_INITIALIZED && data)
        SendMessageW(w, BFFM_SETSELECTIONW, TRUE, data);
    return 0;
}

}  // namespace

bool Dialog::AskFolder(const char* title, std::string* path)
{
    typedef LPITEMIDLIST(WINAPI * BrowseFn)(LPBROWSEINFOW);
    typedef BOOL(WINAPI * PathFn)(LPCITEMIDLIST, LPWSTR);
    typedef void(WINAPI * FreeFn)(LPVOID);
    BrowseFn browse = reinterpret_cast<BrowseFn>(
        reinterpret_cast<void (*)()>(SystemProc("shell32.dll", "SHBrowseForFolderW")));
    PathFn pathOf = reinterpret_cast<PathFn>(
        reinterpret_cast<void (*)()>(SystemProc("shell32.dll", "SHGetPathFromIDListW")));
    FreeFn freeList = reinterpret_cast<FreeFn>(reinterpret_cast<void (*)()>(SystemProc("ole32.dll", "CoTaskMemFree")));
    typedef HRESULT(WINAPI * OleInitFn)(LPVOID);
    typedef void(WINAPI * OleEndFn)();
    OleInitFn oleInit = reinterpret_cast<OleInitFn>(
        reinterpret_cast<void (*)()>(SystemProc("ole32.dll", "OleInitialize")));
    OleEndFn oleEnd = reinterpret_cast<OleEndFn>(
        reinterpret_cast<void (*)()>(SystemProc("ole32.dll", "OleUninitialize")));
    if (!browse || !pathOf || !freeList || !oleInit || !oleEnd)
        return false;
    // The dialog of the new style (resizable, with the path box) needs OLE on this thread.
    const bool ole = SUCCEEDED(oleInit(nullptr));
    const std::wstring caption = ToWide(title);
    wchar_t display[MAX_PATH] = L"";
    BROWSEINFOW bi = {};
    bi.hwndOwner = DialogAccess::Window(this);
    bi.pszDisplayName = display;
    bi.lpszTitle = caption.c_str();
    typedef HRESULT(WINAPI * FolderPathFn)(HWND, int, HANDLE, DWORD, LPWSTR);
    FolderPathFn folderPath = reinterpret_cast<FolderPathFn>(
        reinterpret_cast<void (*)()>(SystemProc("shell32.dll", "SHGetFolderPathW")));
    wchar_t programs[MAX_PATH] = L"";
    if (folderPath && SUCCEEDED(folderPath(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, programs))) {
        bi.lpfn = FolderDialogStart;
        bi.lParam = reinterpret_cast<LPARAM>(programs);
    }
    // Folders of the file system only, with a box to type the path in.
    bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE | BIF_NONEWFOLDERBUTTON;
    LPITEMIDLIST chosen = browse(&bi);
    wchar_t full[MAX_PATH] = L"";
    const BOOL ok = chosen && pathOf(chosen, full);
    if (chosen)
        freeList(chosen);
    if (ole)
        oleEnd();
    if (!ok || !full[0])
        return false;
    std::wstring folder = full;
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    *path = ToNarrow(folder);
    return !path->empty();
}

bool Dialog::AppendSystemMenuItem(unsigned command, const char* text)
{
    HMENU menu = GetSystemMenu(DialogAccess::Window(this), FALSE);
    if (!menu)
        return false;
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, command, ToWide(text).c_str());
    return true;
}

void Dialog::SetIcon(IconHandle icon, bool big)
{
    SendMessageW(DialogAccess::Window(this), WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

bool Dialog::IsMinimised() const { return IsIconic(DialogAccess::Window(this)) != FALSE; }

void Dialog::PaintCentredIcon(IconHandle icon)
{
    HWND w = DialogAccess::Window(this);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    SendMessageW(w, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    int cx = GetSystemMetrics(SM_CXICON);
    int cy = GetSystemMetrics(SM_CYICON);
    RECT rc;
    GetClientRect(w, &rc);
    int x = (rc.right - rc.left - cx + 1) / 2;
    int y = (rc.bottom - rc.top - cy + 1) / 2;
    DrawIcon(dc, x, y, static_cast<HICON>(icon));
    EndPaint(w, &ps);
}

int Dialog::Message(const char* text, unsigned style) { return MessageW(DialogAccess::Window(this), text, style); }

IconHandle LoadAppIcon(unsigned id) { return LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id)); }

std::string AppName() { return ToNarrow(AppNameW()); }

int AppMessage(const char* text, unsigned style) { return MessageW(GetActiveWindow(), text, style); }

}  // namespace plat
