// Owner-less message boxes and the save-file dialog on Windows.
#include "platform/ui.h"

#include <windows.h>
#include <commdlg.h>

#include "platform/win32/sysdll.h"

#include <vector>

namespace plat {

bool CanAskUserSystem() { return true; }

int AskUserSystem(const char* text, const char* caption, Buttons buttons, bool foreground)
{
    UINT type = (buttons == Buttons::YesNoCancel ? MB_YESNOCANCEL : MB_YESNO);
    if (foreground)
        type |= MB_SETFOREGROUND;
    return MessageBoxA(nullptr, text, caption, type);
}

bool AskSavePathSystem(const char* title, const char* filterName, const char* pattern, const char* defaultExt,
                       std::string* path)
{
    // comctl32 is not one of the DLLs that the system always takes from its own directory.
    typedef void(WINAPI * InitControls)();
    if (InitControls init = reinterpret_cast<InitControls>(
            reinterpret_cast<void*>(SystemProc("comctl32.dll", "InitCommonControls"))))
        init();
    // The filter is a list of name/pattern pairs ending in an empty name.
    std::string filter = std::string(filterName) + '\0' + pattern + '\0' + '\0';
    std::vector<char> file(1024, '\0');
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = DWORD(file.size());
    ofn.lpstrTitle = title;
    ofn.lpstrDefExt = defaultExt;
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
    if (!GetSaveFileNameA(&ofn))
        return false;
    *path = file.data();
    return true;
}

void ConsoleNotice(const char* text) { OutputDebugStringA(text); }

}  // namespace plat
