// Host files, directories and the console on Windows: UTF-8 paths as UTF-16 for the wide
// Win32 calls; a directory handle stands for its final path, under which names are joined.
#include "platform/hostfs.h"

#include <windows.h>

#include "platform/fault.h"
#include "platform/file.h"

namespace plat {
namespace host {
namespace {

thread_local DWORD t_error = 0;

bool Failed()
{
    t_error = GetLastError();
    return false;
}

bool Injected(FaultOp op)
{
    if (!FaultHit(op))
        return false;
    SetLastError(ERROR_ACCESS_DENIED);
    Failed();
    return true;
}

HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }

Handle Opened(HANDLE h)
{
    if (h == INVALID_HANDLE_VALUE) {
        Failed();
        return kInvalid;
    }
    return reinterpret_cast<Handle>(h);
}

std::wstring Wide(const std::string& s)
{
    if (s.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), &w[0], n);
    return w;
}

std::string Utf8(const wchar_t* w, int n)
{
    const int k = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(k > 0 ? k : 0), '\0');
    if (k > 0)
        WideCharToMultiByte(CP_UTF8, 0, w, n, &s[0], k, nullptr, nullptr);
    return s;
}

// The path of name inside the directory open as dir; empty when the directory's path is lost.
std::wstring Join(Handle dir, const std::string& name)
{
    wchar_t buf[32768];
    const DWORD n = GetFinalPathNameByHandleW(H(dir), buf, DWORD(sizeof buf / sizeof buf[0]), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= sizeof buf / sizeof buf[0])
        return std::wstring();
    std::wstring path(buf, n);
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
    return path + Wide(name);
}

std::int64_t UnixFromFileTime(const FILETIME& t)
{
    const std::uint64_t ticks = std::uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime;
    return std::int64_t(ticks / 10000000u) - 11644473600LL;
}

HANDLE OpenForInfo(const std::wstring& path, DWORD flags)
{
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

Error LastError()
{
    switch (t_error) {
    case 0: return Error::None;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return Error::Exists;
    case ERROR_DIRECTORY: return Error::NotADirectory;
    default: return Error::Other;
    }
}

std::string LastErrorText()
{
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, t_error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s = n ? Utf8(text, int(n)) : "error " + std::to_string(t_error);
    if (text)
        LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s;
}

bool GetInfo(const std::string& path, Info* info)
{
    if (Injected(FaultOp::FileInfo))
        return false;
    const std::wstring w = Wide(path);
    WIN32_FILE_ATTRIBUTE_DATA own;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &own))
        return Failed();
    HANDLE h = OpenForInfo(w, 0);
    if (h == INVALID_HANDLE_VALUE)
        return Failed();
    BY_HANDLE_FILE_INFORMATION fi;
    const bool ok = GetFileInformationByHandle(h, &fi) != 0 || Failed();
    CloseHandle(h);
    if (!ok)
        return false;
    info->kind = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::File;
    info->link = (own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    info->size = std::uint64_t(fi.nFileSizeHigh) << 32 | fi.nFileSizeLow;
    info->modified = UnixFromFileTime(fi.ftLastWriteTime);
    info->device = fi.dwVolumeSerialNumber;
    info->inode = std::uint64_t(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow;
    return true;
}

bool ListDirectory(const std::string& path, std::vector<std::string>* names)
{
    names->clear();
    if (Injected(FaultOp::ListDirectory))
        return false;
    std::wstring pattern = Wide(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE)
        return Failed();
    bool ok = true;
    do {
        if (wcscmp(fd.cFileName, L".") != 0 && wcscmp(fd.cFileName, L"..") != 0)
            names->push_back(Utf8(fd.cFileName, int(wcslen(fd.cFileName))));
    } while (FindNextFileW(f, &fd));
    if (GetLastError() != ERROR_NO_MORE_FILES)
        ok = Failed();
    FindClose(f);
    return ok;
}

bool MakeDirectories(const std::string& path)
{
    if (Injected(FaultOp::MakeDirectory))
        return false;
    const std::wstring w = Wide(path);
    for (std::size_t end = w.find_first_of(L"\\/", 1);; end = w.find_first_of(L"\\/", end + 1)) {
        const std::wstring part = w.substr(0, end);
        // "C:" itself is no directory to make.
        if (!part.empty() && part.back() != L':' && !CreateDirectoryW(part.c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return Failed();
        if (end == std::wstring::npos)
            break;
    }
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return Failed();
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return Failed();
    }
    return true;
}

Handle OpenRead(const std::string& path)
{
    if (Injected(FaultOp::Open))
        return kInvalid;
    // Others may rename or remove the file meanwhile, as on POSIX systems.
    return Opened(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool Read(Handle h, void* buf, std::uint32_t n, std::uint32_t* done)
{
    *done = 0;
    if (Injected(FaultOp::Read))
        return false;
    DWORD got = 0;
    if (!ReadFile(H(h), buf, n, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE || Failed();  // a pipe's writer has finished
    *done = got;
    return true;
}

bool WriteAll(Handle h, const void* buf, std::uint32_t n)
{
    if (Injected(FaultOp::Write))
        return false;
    const char* p = static_cast<const char*>(buf);
    for (std::uint32_t at = 0; at < n;) {
        DWORD put = 0;
        if (!WriteFile(H(h), p + at, n - at, &put, nullptr) || put == 0)
            return Failed();
        at += put;
    }
    return true;
}

bool Seek(Handle h, std::int64_t offset, std::uint32_t origin, std::uint64_t* pos)
{
    if (Injected(FaultOp::Seek))
        return false;
    LARGE_INTEGER off, now;
    off.QuadPart = offset;
    const DWORD method = origin == kSeekCurrent ? FILE_CURRENT : origin == kSeekEnd ? FILE_END : FILE_BEGIN;
    if (!SetFilePointerEx(H(h), off, &now, method))
        return Failed();
    *pos = std::uint64_t(now.QuadPart);
    return true;
}

bool GetSize(Handle h, std::uint64_t* size)
{
    if (Injected(FaultOp::Size))
        return false;
    LARGE_INTEGER n;
    if (!GetFileSizeEx(H(h), &n))
        return Failed();
    *size = std::uint64_t(n.QuadPart);
    return true;
}

bool Close(Handle h)
{
    if (h == kInvalid)
        return true;
    return CloseHandle(H(h)) != 0 || Failed();
}

Handle OpenDirectory(const std::string& path)
{
    if (Injected(FaultOp::Open))
        return kInvalid;
    return Opened(CreateFileW(Wide(path).c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool MakeDirectoryAt(Handle dir, const std::string& name)
{
    if (Injected(FaultOp::MakeDirectory))
        return false;
    const std::wstring path = Join(dir, name);
    return (!path.empty() && CreateDirectoryW(path.c_str(), nullptr)) || Failed();
}

Handle OpenDirectoryAt(Handle dir, const std::string& name)
{
    if (Injected(FaultOp::Open))
        return kInvalid;
    const std::wstring path = Join(dir, name);
    // FILE_FLAG_OPEN_REPARSE_POINT: a link in place of the directory is opened as itself
    // and then refused, never followed.
    HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                            : CreateFileW(path.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return Opened(h);
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi) || !(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        SetLastError(ERROR_DIRECTORY);
        return Opened(INVALID_HANDLE_VALUE);
    }
    return Opened(h);
}

Handle CreateNewAt(Handle dir, const std::string& name)
{
    if (Injected(FaultOp::Open))
        return kInvalid;
    const std::wstring path = Join(dir, name);
    if (path.empty())
        return Opened(INVALID_HANDLE_VALUE);
    return Opened(CreateFileW(path.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool ReplaceAt(Handle dir, const std::string& from, const std::string& to)
{
    if (Injected(FaultOp::Rename))
        return false;
    const std::wstring a = Join(dir, from), b = Join(dir, to);
    return (!a.empty() && !b.empty() && MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) || Failed();
}

bool RemoveAt(Handle dir, const std::string& name)
{
    if (Injected(FaultOp::Remove))
        return false;
    const std::wstring path = Join(dir, name);
    return (!path.empty() && DeleteFileW(path.c_str())) || Failed();
}

bool SetTime(Handle h, std::int64_t unixSeconds)
{
    if (Injected(FaultOp::SetTime))
        return false;
    const std::int64_t ticks = (unixSeconds + 11644473600LL) * 10000000LL;
    if (unixSeconds < -11644473600LL || ticks < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return Failed();
    }
    FILETIME t;
    t.dwLowDateTime = DWORD(std::uint64_t(ticks));
    t.dwHighDateTime = DWORD(std::uint64_t(ticks) >> 32);
    return SetFileTime(H(h), nullptr, &t, &t) != 0 || Failed();
}

std::uint32_t ProcessId() { return GetCurrentProcessId(); }

bool StdinIsConsole()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool StderrIsConsole()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool ReadLineHidden(std::string& line)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    const bool console = GetConsoleMode(in, &saved) != 0;
    if (console)
        SetConsoleMode(in, saved & ~DWORD(ENABLE_ECHO_INPUT));
    line.clear();
    bool ok = false;
    for (;;) {
        char c;
        DWORD got = 0;
        if (Injected(FaultOp::Read) || !ReadFile(in, &c, 1, &got, nullptr) || got == 0)
            break;
        if (c == '\n') {
            ok = true;
            break;
        }
        line += c;
    }
    if (console) {
        SetConsoleMode(in, saved);
        DWORD put;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, &put, nullptr);  // the line end not echoed
    }
    return ok || !line.empty();
}

}  // namespace host
}  // namespace plat
