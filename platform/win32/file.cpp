// Operating-system files on Windows: the Win32 file calls with narrow (ANSI) paths.
#include "platform/file.h"

#include <memory>
#include <new>
#include <vector>
#include <windows.h>

#include "platform/fault.h"

namespace plat {
namespace {
HANDLE H(FileHandle h) { return reinterpret_cast<HANDLE>(h); }
FileHandle F(HANDLE h) { return reinterpret_cast<FileHandle>(h); }
}  // namespace

FileHandle FileOpen(const char* path, std::uint32_t access, std::uint32_t share, Disposition disp)
{
    if (!path || !*path || FaultHit(FaultOp::Open))
        return kInvalidFile;
    DWORD acc = ((access & kAccessRead) ? GENERIC_READ : 0) | ((access & kAccessWrite) ? GENERIC_WRITE : 0);
    DWORD sh = ((share & kShareRead) ? FILE_SHARE_READ : 0) | ((share & kShareWrite) ? FILE_SHARE_WRITE : 0);
    // No "insert a disk" prompt for a drive that cannot be read.
    UINT old = SetErrorMode(SEM_FAILCRITICALERRORS);
    const DWORD how = disp == Disposition::CreateAlways ? CREATE_ALWAYS
                      : disp == Disposition::CreateNew  ? CREATE_NEW
                                                        : OPEN_EXISTING;
    HANDLE h = CreateFileA(path, acc, sh, nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
    SetErrorMode(old);
    return h == INVALID_HANDLE_VALUE ? kInvalidFile : F(h);
}

void FileClose(FileHandle h)
{
    if (h != kInvalidFile)
        CloseHandle(H(h));
}

bool FileRead(FileHandle h, void* buf, std::uint32_t n, std::uint32_t* done)
{
    DWORD got = 0;
    *done = 0;
    if (FaultHit(FaultOp::Read))
        return false;
    BOOL ok = ReadFile(H(h), buf, n, &got, nullptr);
    *done = got;
    return ok != FALSE;
}

bool FileReadAt(FileHandle h, std::uint64_t pos, void* buf, std::uint32_t n, std::uint32_t* done)
{
    DWORD got = 0;
    *done = 0;
    if (FaultHit(FaultOp::Read))
        return false;
    OVERLAPPED at = {};
    at.Offset = DWORD(pos & 0xFFFFFFFF);
    at.OffsetHigh = DWORD(pos >> 32);
    BOOL ok = ReadFile(H(h), buf, n, &got, &at);
    *done = got;
    // At or past the end a read from a given offset reports the end as an error.
    return ok != FALSE || GetLastError() == ERROR_HANDLE_EOF;
}

bool FileWrite(FileHandle h, const void* buf, std::uint32_t n, std::uint32_t* done)
{
    DWORD put = 0;
    *done = 0;
    if (FaultHit(FaultOp::Write))
        return false;
    BOOL ok = WriteFile(H(h), buf, n, &put, nullptr);
    *done = put;
    return ok != FALSE;
}

bool FileSeek(FileHandle h, std::int64_t offset, std::uint32_t origin, std::uint64_t* pos)
{
    *pos = 0;
    if (FaultHit(FaultOp::Seek))
        return false;
    LONG high = LONG(offset >> 32);
    SetLastError(0);
    DWORD low = SetFilePointer(H(h), LONG(offset & 0xFFFFFFFF), &high, origin);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != 0)
        return false;
    *pos = std::uint64_t(std::uint32_t(high)) << 32 | low;
    return true;
}

bool FileGetSize(FileHandle h, std::uint64_t* size)
{
    *size = 0;
    if (FaultHit(FaultOp::Size))
        return false;
    DWORD high = 0;
    SetLastError(0);
    DWORD low = GetFileSize(H(h), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != 0)
        return false;
    *size = std::uint64_t(high) << 32 | low;
    return true;
}

bool FileCopyRange(FileHandle from, std::uint64_t fromPos, FileHandle to, std::uint64_t n, std::uint64_t* done)
{
    *done = 0;
    if (from == kInvalidFile || to == kInvalidFile || fromPos > std::uint64_t(INT64_MAX))
        return false;
    // A plain loop of large reads and writes. Reading at an offset moves the source's
    // position on a synchronous handle, so it is put back afterwards.
    LARGE_INTEGER zero, saved;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(H(from), zero, &saved, FILE_CURRENT))
        return false;
    const DWORD size = n < (1u << 20) ? DWORD(n) : DWORD(1u << 20);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size ? size : 1]);
    if (!buf)
        return false;
    bool ok = true;
    while (ok && *done < n) {
        if (FaultHit(FaultOp::Copy) || FaultHit(FaultOp::Read)) {
            ok = false;
            break;
        }
        const std::uint64_t at = fromPos + *done;
        OVERLAPPED ov = {};
        ov.Offset = DWORD(at & 0xFFFFFFFF);
        ov.OffsetHigh = DWORD(at >> 32);
        const DWORD want = n - *done < size ? DWORD(n - *done) : size;
        DWORD got = 0;
        if (!ReadFile(H(from), buf.get(), want, &got, &ov)) {
            ok = GetLastError() == ERROR_HANDLE_EOF;
            break;
        }
        if (got == 0)
            break;
        DWORD put = 0;
        if (FaultHit(FaultOp::Write) || !WriteFile(H(to), buf.get(), got, &put, nullptr) || put != got) {
            *done += put;
            ok = false;
            break;
        }
        *done += got;
    }
    SetFilePointerEx(H(from), saved, nullptr, FILE_BEGIN);
    return ok;
}

bool FileTruncate(FileHandle h)
{
    if (FaultHit(FaultOp::Truncate))
        return false;
    return SetEndOfFile(H(h)) != FALSE;
}

bool FileFlush(FileHandle h)
{
    if (FaultHit(FaultOp::Flush))
        return false;
    return FlushFileBuffers(H(h)) != FALSE;
}

bool FileBeginFlush(FileHandle h) { return FileFlush(h); }

FileHandle FileDuplicate(FileHandle h)
{
    if (FaultHit(FaultOp::Duplicate))
        return kInvalidFile;
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, H(h), self, &out, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return kInvalidFile;
    return F(out);
}

FileHandle FileReopenForReads(FileHandle h)
{
    if (FaultHit(FaultOp::Duplicate))
        return kInvalidFile;
    // A file object of its own, so a read at an offset moves only this handle's position.
    HANDLE out = ReOpenFile(H(h), GENERIC_READ, FILE_SHARE_READ, 0);
    return out == INVALID_HANDLE_VALUE ? kInvalidFile : F(out);
}

std::string FullPath(const char* path)
{
    if (!path || !*path)
        return std::string();
    std::vector<char> buf(256);
    DWORD n = GetFullPathNameA(path, DWORD(buf.size()), buf.data(), nullptr);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFullPathNameA(path, DWORD(buf.size()), buf.data(), nullptr);
    }
    if (n == 0 || n >= buf.size())
        return std::string();
    return std::string(buf.data(), n);
}

std::uint32_t DriveType(char letter)
{
    char root[4] = {letter, ':', '\\', 0};
    return GetDriveTypeA(root);
}

bool FileReplace(const char* from, const char* to, bool durable)
{
    if (FaultHit(FaultOp::Rename))
        return false;
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0)) != FALSE;
}

std::size_t CommitReplacements(const std::vector<std::pair<std::string, std::string>>& moves, bool durable)
{
    std::size_t done = 0;
    for (const auto& m : moves) {
        if (!FileReplace(m.first.c_str(), m.second.c_str(), durable))
            break;
        ++done;
    }
    return done;
}

std::size_t CommitMovesToFreeNames(const std::vector<std::pair<std::string, std::string>>& moves, bool durable)
{
    std::size_t done = 0;
    for (const auto& m : moves) {
        if (FaultHit(FaultOp::Rename) ||
            !MoveFileExA(m.first.c_str(), m.second.c_str(), durable ? MOVEFILE_WRITE_THROUGH : 0))
            break;
        ++done;
    }
    return done;
}

bool CommitMovesWithNewFiles(const std::vector<CommitMove>& moves, const std::vector<std::string>& newFileDirs,
                             bool durable, std::size_t* done)
{
    // FileBeginFlush waited here (FlushFileBuffers writes a file's data and its metadata), so
    // the new files need nothing more; the moves write through when durable.
    (void)newFileDirs;
    *done = 0;
    const DWORD through = durable ? MOVEFILE_WRITE_THROUGH : 0;
    for (const CommitMove& m : moves) {
        bool ok = true;
        bool linked = false;
        if (!m.keep.empty()) {
            // The old file gets its backup name as a second name, and the new one replaces it
            // under its own in one rename (MoveFileEx with replacement): the name never goes
            // missing. Without hard links (FAT) the old file moves aside first.
            // A file held open by a program that does not let others delete or rename it
            // cannot be replaced: that is found before it gets a second name, which could
            // then not be taken back either.
            HANDLE probe = CreateFileA(m.to.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (probe != INVALID_HANDLE_VALUE)
                CloseHandle(probe);
            if (probe == INVALID_HANDLE_VALUE || FaultHit(FaultOp::Link)) {
                ok = false;
            } else {
                linked = CreateHardLinkA(m.keep.c_str(), m.to.c_str(), nullptr) != FALSE;
                if (!linked) {
                    const DWORD e = GetLastError();
                    ok = (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED) && !FaultHit(FaultOp::Rename) &&
                         MoveFileExA(m.to.c_str(), m.keep.c_str(), through) != FALSE;
                }
            }
        }
        ok = ok && !FaultHit(FaultOp::Rename) &&
             MoveFileExA(m.from.c_str(), m.to.c_str(), through | (linked ? MOVEFILE_REPLACE_EXISTING : 0)) != FALSE;
        if (!ok)
            break;
        ++*done;
    }
    return *done == moves.size();
}

bool FileRemove(const char* path)
{
    if (FaultHit(FaultOp::Remove))
        return false;
    return DeleteFileA(path) != FALSE;
}

bool MakeDirectory(const char* path)
{
    if (FaultHit(FaultOp::MakeDirectory))
        return false;
    return CreateDirectoryA(path, nullptr) != FALSE;
}

bool IsDirectory(const char* path)
{
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

std::vector<PathKind> PathKinds(const std::vector<std::string>& paths)
{
    std::vector<PathKind> kinds;
    kinds.reserve(paths.size());
    for (const std::string& p : paths) {
        DWORD a = GetFileAttributesA(p.c_str());
        if (a == INVALID_FILE_ATTRIBUTES)
            kinds.push_back(PathKind::None);
        else
            kinds.push_back((a & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Directory : PathKind::File);
    }
    return kinds;
}

PathBatch::PathBatch() = default;
PathBatch::~PathBatch() = default;

std::string ModuleFileName()
{
    std::vector<char> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0)
            return std::string();
        if (n < buf.size())
            return std::string(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

}  // namespace plat
