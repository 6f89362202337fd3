// Locks held for a whole run, on Windows: a small file opened without sharing writes (which
// no second run can then open for writing), removed when its last handle closes, holding the
// holder's process id.
#include "platform/file.h"

#include <cstdlib>
#include <new>
#include <string>
#include <windows.h>

#include "platform/fault.h"

namespace plat {
namespace {

constexpr std::uint32_t kPollMs = 50;

std::uint32_t ReadHolder(const char* path)
{
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    char text[24] = {};
    DWORD got = 0;
    const BOOL ok = ReadFile(h, text, sizeof text - 1, &got, nullptr);
    CloseHandle(h);
    return ok && got ? std::uint32_t(std::strtoul(text, nullptr, 10)) : 0;
}

}  // namespace

LockResult LockAcquire(const char* path, std::uint32_t waitMs, LockHandle* lock, std::uint32_t* holder,
                       const std::atomic<bool>* stop)
{
    *lock = kNoLock;
    *holder = 0;
    if (FaultHit(FaultOp::Lock))
        return LockResult::Failed;
    for (std::uint32_t waited = 0;;) {
        HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
            DWORD put = 0;
            SetEndOfFile(h);
            WriteFile(h, pid.data(), DWORD(pid.size()), &put, nullptr);
            *lock = reinterpret_cast<LockHandle>(h);
            return LockResult::Acquired;
        }
        const DWORD error = GetLastError();
        // A holder's handle refuses the open (sharing), and a file whose holder has just let go
        // refuses it for a moment (its removal is pending); anything else is a failure, but
        // a refusal that lasts the whole wait is one too.
        if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION)
            return LockResult::Failed;
        if (error == ERROR_SHARING_VIOLATION)
            *holder = ReadHolder(path);
        if (waited >= waitMs || (stop && stop->load()))
            return error == ERROR_SHARING_VIOLATION ? LockResult::Busy : LockResult::Failed;
        Sleep(kPollMs);
        waited += kPollMs;
    }
}

void LockRelease(LockHandle lock)
{
    if (lock != kNoLock)
        CloseHandle(reinterpret_cast<HANDLE>(lock));
}

}  // namespace plat
