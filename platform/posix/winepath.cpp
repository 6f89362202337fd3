// Windows-style paths on POSIX systems: the Wine prefix, its drives, path parsing, and the
// resolution of each path to a host path with the memo and batches that spare repeating it.
#include "platform/posix/winepath.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/codepage.h"

namespace plat {
namespace winepath {
namespace {

std::mutex g_prefixLock;
std::string g_prefix;
std::atomic<unsigned> g_prefixGeneration{0};  // counts the prefix's changes

bool IsAscii(const char* s, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            return false;
    return true;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Whether the n bytes at p begin with a drive letter and ':'.
bool IsDriveSpec(const char* p, std::size_t n)
{
    return n >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}
bool IsDriveSpec(const std::string& p) { return IsDriveSpec(p.data(), p.size()); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

std::string DriveRoot(char letter) { return Prefix() + "/dosdevices/" + std::string(1, Lower(letter)) + ":"; }

// Appends one component to a host directory path, matching it without regard to ASCII
// case when the exact name does not exist (through the directory's cached index).
std::string Child(const std::string& dir, const std::string& name) { return Join(dir, dirindex::Resolve(dir, name)); }

// Held while a call uses a held directory descriptor outside the lock of the structure that
// holds it (shared), and while such descriptors are closed (exclusive): a thread opening a
// file in a held directory never finds the descriptor closed, or its number reused, under it.
std::shared_mutex g_heldLock;

std::string ParseHostPath(const char* path, DirMemo* memo, std::string* leaf);

}  // namespace

std::string Join(const std::string& dir, const std::string& name)
{
    const bool slash = !dir.empty() && dir.back() != '/';
    std::string out;
    out.reserve(dir.size() + (slash ? 1 : 0) + name.size());
    out.append(dir);
    if (slash)
        out += '/';
    out.append(name);
    return out;
}

DirHandles::At DirHandles::Reach(const std::string& host)
{
    const std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == host.size())
        return {AT_FDCWD, host.c_str()};
    std::string dir(host, 0, slash);
    auto it = m_fds.find(dir);
    if (it == m_fds.end()) {
        // A few directories are held at most (each file of a patch goes to one of a few);
        // beyond those, and for one that cannot be opened, paths serve.
        if (m_fds.size() >= kMaxHeld)
            return {AT_FDCWD, host.c_str()};
#ifdef O_PATH
        const int d = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
        const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
        it = m_fds.emplace(std::move(dir), d).first;
    }
    if (it->second < 0)
        return {AT_FDCWD, host.c_str()};
    return {it->second, host.c_str() + slash + 1};
}

void DirHandles::Forget(const std::string& host)
{
    for (auto it = m_fds.begin(); it != m_fds.end();) {
        const std::string& p = it->first;
        if (p.compare(0, host.size(), host) == 0 && (p.size() == host.size() || p[host.size()] == '/')) {
            if (it->second >= 0) {
                std::unique_lock<std::shared_mutex> held(g_heldLock);
                close(it->second);
            }
            it = m_fds.erase(it);
        } else {
            ++it;
        }
    }
}

void DirHandles::Clear()
{
    if (m_fds.empty())
        return;
    std::unique_lock<std::shared_mutex> held(g_heldLock);
    for (const auto& kv : m_fds)
        if (kv.second >= 0)
            close(kv.second);
    m_fds.clear();
}

std::string ResolveHostPath(const char* path, DirMemo* memo, std::string* leaf)
{
    // An ASCII path with a drive and a plain last name: its directory by the text written.
    const std::size_t n = memo && path ? std::strlen(path) : 0;
    if (n > 3 && IsDriveSpec(path, n)) {
        std::size_t start = n;  // of the last name
        while (start > 2 && !IsSep(path[start - 1]))
            --start;
        const char* name = path + start;
        const std::size_t length = n - start;
        const bool dots = name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'));
        if (start > 2 && start < n && !dots && IsAscii(path, n)) {
            const unsigned generation = g_prefixGeneration.load();
            if (memo->writtenFor != generation) {
                memo->written.clear();
                memo->writtenFor = generation;
            }
            // The directory's text goes into the memo's own buffer: no allocation once it
            // has grown to the usual length.
            memo->text.assign(path, start - 1);
            auto it = memo->written.find(memo->text);
            if (it == memo->written.end()) {
                std::string ignored;
                it = memo->written.emplace(memo->text, ParseHostPath(path, memo, &ignored)).first;
            }
            if (leaf) {
                leaf->assign(name, length);
                return it->second;
            }
            return memo->Child(it->second, std::string(name, length));
        }
    }
    return ParseHostPath(path, memo, leaf);
}

namespace {

// ResolveHostPath's general way: the path taken apart component by component.
std::string ParseHostPath(const char* path, DirMemo* memo, std::string* leaf)
{
    const char* const text = path ? path : "";
    std::string p = AnsiToUtf8(text, std::strlen(text));
    std::string base;
    std::size_t i = 0;
    if (IsDriveSpec(p)) {
        base = DriveRoot(p[0]);
        i = 2;
    } else if (!p.empty() && IsSep(p[0])) {
        base = "/";
    } else {
        char cwd[4096];
        base = getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    std::vector<std::string> parts;
    while (i <= p.size()) {
        std::size_t j = i;
        while (j < p.size() && !IsSep(p[j]))
            ++j;
        std::string c = p.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out = base;
    if (memo && !parts.empty()) {
        std::string key = base;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k)
            key += '/' + parts[k];
        auto it = memo->dirs.find(key);
        if (it != memo->dirs.end()) {
            out = it->second;
        } else {
            for (std::size_t k = 0; k + 1 < parts.size(); ++k)
                out = Child(out, parts[k]);
            memo->dirs.emplace(key, out);
        }
        if (leaf)
            *leaf = parts.back();
        else
            out = memo->Child(out, parts.back());
    } else {
        for (const std::string& c : parts)
            out = Child(out, c);
    }
    if (out.empty())
        out = "/";
    return out;
}

// The batch in force (see BeginBatch): its directories, the directories whose index it has
// checked, and the drive types it has seen.
std::mutex g_batchLock;
int g_batchDepth = 0;
DirMemo g_batchMemo;
std::map<char, bool> g_batchDrives;

}  // namespace

int OpenHost(const std::string& host, int flags)
{
    // Within a batch the file's directory is reached through its held descriptor, which
    // stays open while the call uses it (another thread's open waits for neither).
    std::unique_lock<std::mutex> b(g_batchLock);
    if (g_batchDepth > 0) {
        const DirHandles::At at = g_batchMemo.handles.Reach(host);
        std::shared_lock<std::shared_mutex> held(g_heldLock);
        b.unlock();
        return openat(at.dir, at.name, flags, 0666);
    }
    b.unlock();
    return open(host.c_str(), flags, 0666);
}

void Forget(const std::string& host)
{
    std::lock_guard<std::mutex> g(g_batchLock);
    if (g_batchDepth == 0)
        return;
    auto under = [&host](const std::string& p) {
        return p.compare(0, host.size(), host) == 0 && (p.size() == host.size() || p[host.size()] == '/');
    };
    for (auto it = g_batchMemo.dirs.begin(); it != g_batchMemo.dirs.end();)
        it = under(it->second) ? g_batchMemo.dirs.erase(it) : std::next(it);
    for (auto it = g_batchMemo.written.begin(); it != g_batchMemo.written.end();)
        it = under(it->second) ? g_batchMemo.written.erase(it) : std::next(it);
    g_batchMemo.handles.Forget(host);
    for (auto it = g_batchMemo.checked.begin(); it != g_batchMemo.checked.end();)
        it = under(*it) ? g_batchMemo.checked.erase(it) : std::next(it);
}

void ForgetAll()
{
    std::lock_guard<std::mutex> g(g_batchLock);
    if (g_batchDepth > 0)
        g_batchMemo = DirMemo();
}

void SetPrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> g(g_prefixLock);
    g_prefix = prefix;
    ++g_prefixGeneration;
}

std::string Prefix()
{
    std::lock_guard<std::mutex> g(g_prefixLock);
    if (!g_prefix.empty())
        return g_prefix;
    if (const char* p = std::getenv("WINEPREFIX"))
        if (*p)
            return p;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.wine";
}

void BeginBatch()
{
    std::lock_guard<std::mutex> g(g_batchLock);
    ++g_batchDepth;
}

void EndBatch()
{
    std::lock_guard<std::mutex> g(g_batchLock);
    if (--g_batchDepth == 0) {
        g_batchMemo = DirMemo();
        g_batchDrives.clear();
    }
}

std::string HostPath(const char* path)
{
    {
        std::lock_guard<std::mutex> g(g_batchLock);
        if (g_batchDepth > 0)
            return ResolveHostPath(path, &g_batchMemo);
    }
    return ResolveHostPath(path, nullptr);
}

std::string FullPath(const char* path)
{
    if (!path || !*path)
        return std::string();
    const std::size_t size = std::strlen(path);
    if (IsDriveSpec(path, size)) {
        // Windows form: drive, '\' separators, "." and ".." resolved, in one pass over the
        // text (the second byte of a double-byte character can be a '\': such pairs are
        // stepped over whole). Where each kept component begins is remembered for "..":
        // on the stack for the usual depths, in a vector beyond them.
        std::string out;
        out.reserve(size + 2);
        out += path[0];
        out += ":\\";
        const std::size_t root = out.size();
        constexpr std::size_t kInline = 64;
        std::size_t inlineStarts[kInline];
        std::vector<std::size_t> moreStarts;
        std::size_t depth = 0;
        auto startAt = [&](std::size_t k) -> std::size_t& {
            return k < kInline ? inlineStarts[k] : moreStarts[k - kInline];
        };
        std::size_t i = 2;
        while (i <= size) {
            std::size_t j = i;
            while (j < size && !IsSep(path[j])) {
                const unsigned char c = static_cast<unsigned char>(path[j]);
                if (j + 1 < size && c >= 0x81 && (c <= 0x9F || (c >= 0xE0 && c <= 0xFC)))
                    ++j;
                ++j;
            }
            const std::size_t n = j - i;
            if (n == 2 && path[i] == '.' && path[i + 1] == '.') {
                if (depth != 0) {
                    out.resize(depth > 1 ? startAt(depth - 1) - 1 : root);
                    if (--depth >= kInline)
                        moreStarts.pop_back();
                }
            } else if (n != 0 && !(n == 1 && path[i] == '.')) {
                if (depth != 0)
                    out += '\\';
                if (depth >= kInline)
                    moreStarts.push_back(out.size());
                else
                    inlineStarts[depth] = out.size();
                ++depth;
                out.append(path + i, n);
            }
            i = j + 1;
        }
        if (IsSep(path[size - 1]) && depth != 0)
            out += '\\';
        return out;
    }
    std::string host = HostPath(path);
    if (IsSep(path[size - 1]) && host.back() != '/')
        host += '/';
    return Utf8ToAnsi(host);
}

bool HasDrive(char letter)
{
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')))
        return false;
    std::unique_lock<std::mutex> g(g_batchLock);
    const bool batch = g_batchDepth > 0;
    if (batch) {
        auto it = g_batchDrives.find(Lower(letter));
        if (it != g_batchDrives.end())
            return it->second;
    } else {
        g.unlock();
    }
    struct stat st;
    const bool found = stat(DriveRoot(letter).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (batch)
        g_batchDrives[Lower(letter)] = found;
    return found;
}

}  // namespace winepath
}  // namespace plat
