// Which programs hold files open on Windows: a file that cannot be opened without sharing is
// in use, and the Restart Manager (rstrtmgr.dll, loaded from the system directory when
// needed) names the programs that hold it where it can.
#include "platform/openfiles.h"

#include <windows.h>
#include <restartmanager.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "platform/win32/sysdll.h"

namespace plat {
namespace {

typedef DWORD(WINAPI* StartSessionFn)(DWORD*, DWORD, WCHAR*);
typedef DWORD(WINAPI* RegisterResourcesFn)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
typedef DWORD(WINAPI* GetListFn)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);
typedef DWORD(WINAPI* EndSessionFn)(DWORD);

struct RestartManager
{
    StartSessionFn start = nullptr;
    RegisterResourcesFn registerResources = nullptr;
    GetListFn getList = nullptr;
    EndSessionFn end = nullptr;

    RestartManager()
    {
        Get(start, "RmStartSession");
        Get(registerResources, "RmRegisterResources");
        Get(getList, "RmGetList");
        Get(end, "RmEndSession");
    }
    template <class Fn>
    static void Get(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(SystemProc("rstrtmgr.dll", name)));
    }
    bool Present() const { return start && registerResources && getList && end; }

    // The programs holding the file path, as process id and name; false when the Restart
    // Manager cannot tell.
    bool Holders(const std::wstring& path, std::vector<std::pair<DWORD, std::wstring>>& out) const
    {
        DWORD session = 0;
        WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
        if (!Present() || start(&session, 0, key) != ERROR_SUCCESS)
            return false;
        LPCWSTR files[1] = {path.c_str()};
        bool ok = registerResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS;
        std::vector<RM_PROCESS_INFO> info;
        UINT needed = 0, count = 0;
        DWORD reasons = 0;
        for (int attempt = 0; ok && attempt < 4; ++attempt) {
            count = UINT(info.size());
            const DWORD r = getList(session, &needed, &count, info.empty() ? nullptr : info.data(), &reasons);
            if (r == ERROR_SUCCESS) {
                info.resize(count);
                break;
            }
            ok = r == ERROR_MORE_DATA;
            info.resize(needed + 4);  // a program may start meanwhile
            if (attempt == 3)
                ok = false;
        }
        end(session);
        if (!ok)
            return false;
        for (const RM_PROCESS_INFO& p : info)
            out.emplace_back(p.Process.dwProcessId, std::wstring(p.strAppName));
        return true;
    }
};

std::wstring Wide(const std::string& s)
{
    const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.c_str(), int(s.size()), &w[0], n);
    return w;
}

std::string Narrow(const std::wstring& w)
{
    const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, w.c_str(), int(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// True when another program has the file open, so that it cannot be opened unshared.
bool InUse(const std::string& path)
{
    UINT old = SetErrorMode(SEM_FAILCRITICALERRORS);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    SetErrorMode(old);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

}  // namespace

QSLStatus FindFileHolders(const std::vector<std::string>& paths, std::vector<FileHolder>& holders)
{
    if (FaultHit(FaultOp::FileHolders))
        return 1;
    const DWORD self = GetCurrentProcessId();
    std::unique_ptr<RestartManager> rm;  // loaded for the first file in use
    for (const std::string& path : paths) {
        if (!InUse(path))
            continue;
        if (!rm)
            rm.reset(new (std::nothrow) RestartManager);
        std::vector<std::pair<DWORD, std::wstring>> found;
        bool named = false;
        if (rm && rm->Holders(Wide(path), found))
            for (const auto& p : found) {
                if (p.first == self)
                    continue;
                FileHolder h;
                h.path = path;
                h.pid = p.first;
                h.program = Narrow(p.second);
                holders.push_back(std::move(h));
                named = true;
            }
        if (!named) {  // in use, by a program the system does not name
            FileHolder h;
            h.path = path;
            holders.push_back(std::move(h));
        }
    }
    return 0;
}

}  // namespace plat
