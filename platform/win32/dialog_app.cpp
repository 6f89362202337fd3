// The application object's entry point on Windows (WinMain) and the program's arguments.
#include <windows.h>

#include "platform/dialog.h"
#include "platform/win32/dialog_text.h"

namespace plat {
namespace {

Application* g_app = nullptr;

// Load libraries from the system directory only, so that a DLL put beside the program (in
// a download folder, say) is never loaded in place of the system's. Systems without
// SetDefaultDllDirectories at least drop the current directory from the search.
void RestrictDllSearch()
{
    constexpr DWORD kSearchSystem32 = 0x00000800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
    auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void (*)()>(proc));
    if (!setDefault || !setDefault(kSearchSystem32))
        SetDllDirectoryW(L"");
}

// Splits a command line as the C run time does: white space separates, double quotes group,
// 2n backslashes before a quote give n and the quote acts, 2n+1 give n and a literal quote.
// The program name (first) ends at its closing quote or the first white space.
std::vector<std::wstring> SplitCommandLine(const wchar_t* p)
{
    std::vector<std::wstring> args;
    if (!p)
        return args;
    std::wstring first;
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p)
            first += *p;
        if (*p)
            ++p;
    } else {
        for (; *p && *p != L' ' && *p != L'\t'; ++p)
            first += *p;
    }
    args.push_back(first);
    for (;;) {
        while (*p == L' ' || *p == L'\t')
            ++p;
        if (!*p)
            break;
        std::wstring arg;
        bool quoted = false;
        while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
            std::size_t slashes = 0;
            while (*p == L'\\') {
                ++slashes;
                ++p;
            }
            if (*p == L'"') {
                arg.append(slashes / 2, L'\\');
                if (slashes % 2) {
                    arg += L'"';
                } else if (quoted && p[1] == L'"') {
                    arg += L'"';  // "" inside quotes is a literal quote
                    ++p;
                } else {
                    quoted = !quoted;
                }
                ++p;
            } else {
                arg.append(slashes, L'\\');
                if (*p && (quoted || (*p != L' ' && *p != L'\t')))
                    arg += *p++;
            }
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace

Application::Application()
{
    if (!g_app)
        g_app = this;
}

Application::~Application()
{
    if (g_app == this)
        g_app = nullptr;
}

Application* Application::Instance() { return g_app; }

std::vector<std::string> CommandArguments()
{
    std::vector<std::wstring> all = SplitCommandLine(GetCommandLineW());
    std::vector<std::string> args;
    for (std::size_t i = 1; i < all.size(); ++i)
        args.push_back(ToNarrow(all[i]));
    return args;
}

std::vector<std::string> SplitCommandLine(const char* commandLine)
{
    std::vector<std::string> args;
    for (const std::wstring& a : SplitCommandLine(ToWide(commandLine).c_str()))
        args.push_back(ToNarrow(a));
    return args;
}

}  // namespace plat

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    plat::RestrictDllSearch();
    plat::Application* app = plat::Application::Instance();
    if (!app)
        return 1;
    if (app->InitInstance()) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return app->ExitInstance();
}
