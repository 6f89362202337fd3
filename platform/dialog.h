// A small dialog layer for the installer's front end: modal dialogs from resource
// templates, the application object and its entry point, and message boxes.
//
// Texts cross this interface as code page 932 (Shift_JIS) bytes, the kit's narrow text;
// the Windows implementation converts them to UTF-16 at the system boundary. Only the
// Windows build has an implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace plat {

// An icon of the module's resources (HICON).
using IconHandle = void*;

// Answers and styles of message boxes, numbered as the system numbers them.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdRetry = 4;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;
constexpr unsigned kMbRetryCancel = 0x05;
constexpr unsigned kMbYesNo = 0x04;
constexpr unsigned kMbIconError = 0x10;
constexpr unsigned kMbIconWarning = 0x30;
constexpr unsigned kMbIconInformation = 0x40;
constexpr unsigned kMbDefaultButton2 = 0x100;  // the second button is the default

// A modal dialog built from a dialog template of the program's resources. Handlers return
// whether they handled the message; an unhandled message gets the system's default. It
// opens centred on its parent, or without one on the work area of the screen.
class Dialog
{
public:
    explicit Dialog(unsigned templateId, Dialog* parent = nullptr);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Creates the dialog and runs its modal loop; the result given to EndDialog, or -1 when
    // the dialog could not be created.
    std::intptr_t DoModal();
    // Ends the modal loop with result once the current handler returns.
    void EndDialog(int result);
    // True while the dialog window exists.
    bool IsOpen() const { return m_window != nullptr; }

    // Runs work on a thread of its own while the dialog keeps answering; once work has
    // returned, OnWorkDone runs on the dialog's thread. False (and nothing runs) when a work
    // is running already, the dialog is not open, or no thread can be started.
    bool StartWork(std::function<void()> work);
    // True from StartWork until just before OnWorkDone.
    bool IsWorking() const { return m_thread.Started(); }
    // Callable from the work's thread: OnWorkProgress runs soon on the dialog's thread. Calls
    // made while one is still waiting are merged into it.
    void NotifyProgress();
    // Waits until the running work (if any) has returned, without OnWorkDone. A dialog whose
    // work uses its own members calls this in its destructor.
    void WaitForWork();

protected:
    // After the controls exist; true lets the system put the focus on the default control.
    virtual bool OnInitDialog() { return true; }
    // The default button (control 1) and the Cancel command (control 2, Esc, close box).
    virtual void OnOK() { EndDialog(kIdOk); }
    virtual void OnCancel() { EndDialog(kIdCancel); }
    // A system-menu command; false passes it on to the system.
    virtual bool OnSysCommand(unsigned command, std::intptr_t param);
    // Painting of the client area; false leaves it to the system.
    virtual bool OnPaint() { return false; }
    // The icon shown while a minimised window is dragged; null leaves it to the system.
    virtual IconHandle OnQueryDragIcon() { return nullptr; }
    // On the dialog's thread, after NotifyProgress and after the work of StartWork.
    virtual void OnWorkProgress() {}
    virtual void OnWorkDone() {}

    // Enables or disables a control (a disabled button cannot be pressed).
    void EnableItem(int id, bool enable);
    // Moves the keyboard focus to a control, as the Tab key would.
    void FocusItem(int id);
    // Enables or grays the Close item of the system menu, and with it the close box.
    void EnableClose(bool enable);
    // A control's place in the client area, in pixels; Get is false when there is no such
    // control.
    struct Place
    {
        int x, y, cx, cy;
    };
    bool GetItemPlace(int id, Place* place) const;
    void SetItemPlace(int id, const Place& place);
    // A progress bar (range 0 to 1000) at a place of the client area; false when the system
    // has none. It stays until RemoveProgressBar or the dialog's end.
    bool AddProgressBar(const Place& place);
    // The bar's control id, for GetItemPlace (the system moves it with the dialog's other
    // controls when the window changes DPI).
    static constexpr int kProgressBarId = 0x7FF0;
    void SetProgressBar(unsigned permille);
    void RemoveProgressBar();

    void SetWindowTitle(const char* text);
    std::string GetItemText(int id) const;
    void SetItemText(int id, const char* text);
    // Whether text fits on one line of the control in the control's font (false when there
    // is no such control).
    bool TextFits(int id, const char* text) const;
    // The folder dialog: true with *path (no final separator) when the user chose a folder.
    // The user may also type the folder's path.
    bool AskFolder(const char* title, std::string* path);
    // Appends a separator and a string item with the command id to the system menu; false
    // when the window has no system menu.
    bool AppendSystemMenuItem(unsigned command, const char* text);
    // WM_SETICON: the big (title bar, Alt+Tab) or the small icon.
    void SetIcon(IconHandle icon, bool big);
    bool IsMinimised() const;
    // Paints a minimised window: erases the icon background and draws icon centred in the
    // client area.
    void PaintCentredIcon(IconHandle icon);
    // A message box owned by this dialog, captioned with the application's name.
    int Message(const char* text, unsigned style);

private:
    friend struct DialogAccess;
    unsigned m_templateId;
    Dialog* m_parent;
    void* m_window = nullptr;  // HWND while the dialog exists
    Thread m_thread;  // the running work's thread
    void* m_progressBar = nullptr;  // HWND
    std::function<void()> m_work;
    std::atomic<bool> m_progressPosted{false};
};

// The program's application object: one instance, constructed before the entry point runs
// (a global object). The entry point calls InitInstance; when it returns true a message loop
// runs until the program quits. The process ends with ExitInstance's result.
class Application
{
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    virtual bool InitInstance() = 0;
    virtual int ExitInstance() { return 0; }

    static Application* Instance();
};

// The module's icon resource id, at the system's large icon size.
IconHandle LoadAppIcon(unsigned id);
// The application's name: the executable's file name without directory and extension.
std::string AppName();
// A message box owned by no window (or the active one), captioned with AppName().
int AppMessage(const char* text, unsigned style);
// The program's command-line arguments after its own name, split as the C run time does.
std::vector<std::string> CommandArguments();
// Splits a command line (program name first) as the C run time does.
std::vector<std::string> SplitCommandLine(const char* commandLine);

}  // namespace plat
