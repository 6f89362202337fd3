// HKEY_LOCAL_MACHINE of the Wine prefix, read from and written to its system.reg.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/codepage.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/posix/winereg.h"

namespace plat {

namespace {

constexpr long kRegKeyDeleted = 1018;  // ERROR_KEY_DELETED
constexpr long kRegBadData = 13;       // ERROR_INVALID_DATA
constexpr long kRegReadFault = 30;     // ERROR_READ_FAULT
constexpr long kRegWriteFault = 29;    // ERROR_WRITE_FAULT
constexpr std::uint32_t kWriteAccess = 0x2 | 0x4 | 0x10000 | 0x40000 | 0x80000;
constexpr off_t kMaxFileSize = off_t(256) << 20;

struct Handle
{
    std::u16string path;  // relative to HKEY_LOCAL_MACHINE, as it appears in the file
    std::uint32_t access;
};

std::mutex g_lock;
std::map<RegKey, Handle> g_handles;
// String values set through a running wine server: system.reg shows them only once the
// server has written it, so this process answers for them meanwhile.
struct ServerValue
{
    std::u16string path, name;
    std::string narrow;
};
std::vector<ServerValue> g_serverValues;
bool g_throughServer = false;
RegKey g_next = 0x1000;
thread_local std::string t_problem;

long Fail(long code, const std::string& why = std::string())
{
    t_problem = why;
    return code;
}

std::string RegistryFile() { return GetWinePrefix() + "/system.reg"; }

long LoadHive(std::string* out)
{
    const std::string path = RegistryFile();
    if (FaultHit(FaultOp::RegistryRead))
        return Fail(kRegReadFault);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Fail(errno == EACCES ? kRegAccessDenied : kRegNotFound, path + ": cannot be opened");
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size > kMaxFileSize) {
        close(fd);
        return Fail(kRegReadFault, path + ": not a registry file of a usable size");
    }
    out->assign(std::size_t(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out->size()) {
        ssize_t r = read(fd, &(*out)[got], out->size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += std::size_t(r);
    }
    close(fd);
    out->resize(got);
    return kRegOk;
}

// Replaces the file in one step: a temporary file beside it, flushed, renamed over it.
long StoreHive(const std::string& content)
{
    const std::string prefix = GetWinePrefix();
    if (WineServerRunning(prefix))
        return Fail(kRegBusy, "the wine server of " + prefix +
                                  " is running and would overwrite the registry when it exits; "
                                  "stop it first (wineserver -k, or wait with wineserver -w)");
    const std::string path = RegistryFile();
    struct stat st;
    mode_t mode = 0644;
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    std::string temp = prefix + "/.system.reg.XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0)
        return Fail(kRegAccessDenied, prefix + ": cannot create a file there");
    bool ok = !FaultHit(FaultOp::RegistryWrite);
    for (std::size_t done = 0; ok && done < content.size();) {
        ssize_t w = write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        if (ok)
            done += std::size_t(w);
    }
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return Fail(kRegWriteFault, path + ": could not be rewritten");
    }
    int dir = open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return kRegOk;
}

// "A\\B\" and "\A\B" name the same key as "A\B".
std::u16string Join(const std::u16string& base, const std::u16string& sub)
{
    std::u16string path = base;
    std::size_t i = 0;
    while (i < sub.size()) {
        while (i < sub.size() && sub[i] == u'\\')
            ++i;
        std::size_t j = sub.find(u'\\', i);
        if (j == std::u16string::npos)
            j = sub.size();
        if (j > i) {
            if (!path.empty())
                path += u'\\';
            path += sub.substr(i, j - i);
        }
        i = j;
    }
    return path;
}

// Where a 32-bit program finds a key of the 64-bit registry: Software\Wow6432Node\...
std::u16string Wow64Path(const std::u16string& path)
{
    static const std::u16string kSoftware = u"Software";
    if (path.size() < kSoftware.size() || !winereg::SameName(path.substr(0, 8), kSoftware) ||
        (path.size() > 8 && path[8] != u'\\'))
        return path;
    const std::u16string rest = path.size() > 9 ? path.substr(9) : std::u16string();
    const std::u16string first = rest.substr(0, rest.find(u'\\'));
    if (winereg::SameName(first, u"Wow6432Node") || winereg::SameName(first, u"Classes"))
        return path;
    return rest.empty() ? u"Software\\Wow6432Node" : u"Software\\Wow6432Node\\" + rest;
}

long Resolve(RegKey root, const char* subkey, std::u16string* path)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (root == kRegLocalMachine) {
        *path = Join(u"", AnsiToUtf16(subkey));
        return kRegOk;
    }
    auto it = g_handles.find(root);
    if (it == g_handles.end())
        return Fail(kRegInvalidHandle);
    *path = Join(it->second.path, AnsiToUtf16(subkey));
    return kRegOk;
}

long Register(const std::u16string& path, std::uint32_t access, RegKey* key)
{
    std::lock_guard<std::mutex> g(g_lock);
    *key = g_next++;
    g_handles[*key] = Handle{path, access};
    return kRegOk;
}

bool Lookup(RegKey key, Handle* h)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_handles.find(key);
    if (it == g_handles.end())
        return false;
    *h = it->second;
    return true;
}

long CheckWritable(std::uint32_t wanted)
{
    if (!(wanted & kWriteAccess))
        return kRegOk;
    const std::string path = RegistryFile();
    if (access(path.c_str(), W_OK) != 0 || access(GetWinePrefix().c_str(), W_OK) != 0)
        return Fail(kRegAccessDenied, path + ": not writable");
    return kRegOk;
}

std::string ToBytes(const std::u16string& units)
{
    std::string b;
    for (char16_t u : units) {
        b += char(u & 0xFF);
        b += char(u >> 8);
    }
    return b;
}

}  // namespace

long RegistryOpen(RegKey root, const char* subkey, std::uint32_t access, RegKey* key)
{
    *key = kInvalidRegKey;
    t_problem.clear();
    std::u16string path;
    std::string file;
    long r = Resolve(root, subkey, &path);
    if (r == kRegOk)
        r = LoadHive(&file);
    if (r != kRegOk)
        return r;
    winereg::KeySpan span;
    const std::u16string wow = winereg::IsWin64(file) ? Wow64Path(path) : path;
    if (!path.empty()) {
        if (wow != path && winereg::FindKey(file, wow, &span) != winereg::KeyState::Missing)
            path = wow;
        else if (winereg::FindKey(file, path, &span) == winereg::KeyState::Missing)
            return Fail(kRegNotFound);
    }
    r = CheckWritable(access);
    return r == kRegOk ? Register(path, access, key) : r;
}

long RegistryCreate(RegKey root, const char* subkey, std::uint32_t access, RegKey* key)
{
    *key = kInvalidRegKey;
    t_problem.clear();
    long r = RegistryOpen(root, subkey, access, key);
    if (r != kRegNotFound)
        return r;
    std::u16string path;
    std::string file;
    r = Resolve(root, subkey, &path);
    if (r == kRegOk)
        r = LoadHive(&file);
    if (r == kRegOk)
        r = CheckWritable(kKeySetValue);
    if (r != kRegOk)
        return r;
    if (winereg::IsWin64(file))
        path = Wow64Path(path);
    if (!file.empty() && file.back() != '\n')
        file += '\n';
    file += "\n" + winereg::FormatKeyHeader(path, std::time(nullptr));
    r = StoreHive(file);
    return r == kRegOk ? Register(path, access, key) : r;
}

long RegistryQuery(RegKey key, const char* name, std::uint32_t* type, void* data, std::uint32_t* size)
{
    t_problem.clear();
    Handle h;
    if (!Lookup(key, &h))
        return Fail(kRegInvalidHandle);
    if (data && !size)
        return Fail(kRegInvalidParam);
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (const ServerValue& v : g_serverValues) {
            if (!winereg::SameName(v.path, h.path) || !winereg::SameName(v.name, AnsiToUtf16(name)))
                continue;
            if (type)
                *type = kRegSz;
            if (!size)
                return kRegOk;
            const std::uint32_t room = *size;
            *size = std::uint32_t(v.narrow.size());
            if (data && room < v.narrow.size())
                return Fail(kRegMoreData);
            if (data)
                v.narrow.copy(static_cast<char*>(data), v.narrow.size());
            return kRegOk;
        }
    }
    std::string file;
    long r = LoadHive(&file);
    if (r != kRegOk)
        return r;
    winereg::KeySpan span;
    winereg::ValueSpan value;
    switch (winereg::FindKey(file, h.path, &span)) {
    case winereg::KeyState::Missing: return Fail(kRegKeyDeleted);
    case winereg::KeyState::Implicit: return Fail(kRegNotFound);
    case winereg::KeyState::Present: break;
    }
    if (!winereg::FindValue(file, span, AnsiToUtf16(name), &value))
        return Fail(kRegNotFound);
    std::uint32_t kind = 0;
    std::string bytes;
    if (!winereg::ParseData(file, value, &kind, &bytes))
        return Fail(kRegBadData, "the value's data is in an unknown form");
    if (kind == 1 || kind == 2 || kind == 7) {
        // The A interface hands strings over in the ANSI code page.
        std::u16string units;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            units += char16_t(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
        std::string narrow;
        if (!units.empty()) {
            int n = WideToAnsi(units.data(), int(units.size()), nullptr, 0);
            narrow.resize(std::size_t(n > 0 ? n : 0));
            if (n > 0)
                WideToAnsi(units.data(), int(units.size()), &narrow[0], n);
        }
        bytes.swap(narrow);
    }
    if (type)
        *type = kind;
    if (!size)
        return kRegOk;
    const std::uint32_t room = *size;
    *size = std::uint32_t(bytes.size());
    if (!data)
        return kRegOk;
    if (room < bytes.size())
        return Fail(kRegMoreData);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        static_cast<char*>(data)[i] = bytes[i];
    return kRegOk;
}

long RegistrySet(RegKey key, const char* name, std::uint32_t type, const void* data, std::uint32_t size)
{
    t_problem.clear();
    Handle h;
    if (!Lookup(key, &h))
        return Fail(kRegInvalidHandle);
    if (!(h.access & kKeySetValue))
        return Fail(kRegAccessDenied);
    if (!data && size)
        return Fail(kRegInvalidParam);
    // The value as given (narrow text for the string types), and as the hive stores it.
    const std::string given(static_cast<const char*>(data), data ? size : 0);
    std::string bytes = given;
    if (type == 1 || type == 2 || type == 7) {
        std::u16string units;
        if (size) {
            int n = AnsiToWide(static_cast<const char*>(data), int(size), nullptr, 0);
            units.resize(std::size_t(n > 0 ? n : 0));
            if (n > 0)
                AnsiToWide(static_cast<const char*>(data), int(size), &units[0], n);
        }
        bytes = ToBytes(units);
    }
    const std::string prefix = GetWinePrefix();
    bool through;
    {
        std::lock_guard<std::mutex> g(g_lock);
        through = g_throughServer;
    }
    if (through && type == kRegSz && WineServerRunning(prefix)) {
        std::u16string units = AnsiToUtf16(given.c_str());
        std::string why;
        if (!WineRegSetString(prefix, h.path, AnsiToUtf16(name), units, &why))
            return Fail(kRegWriteFault, why);
        std::lock_guard<std::mutex> g(g_lock);
        g_serverValues.push_back(ServerValue{h.path, AnsiToUtf16(name), given});
        if (!g_serverValues.back().narrow.empty() && g_serverValues.back().narrow.back() == '\0')
            g_serverValues.back().narrow.pop_back();
        return kRegOk;
    }
    std::string file;
    long r = LoadHive(&file);
    if (r != kRegOk)
        return r;
    const std::string entry = winereg::FormatValue(AnsiToUtf16(name), type, bytes);
    if (winereg::SetValue(file, h.path, AnsiToUtf16(name), entry, std::time(nullptr)) == winereg::KeyState::Missing)
        return Fail(kRegKeyDeleted);
    return StoreHive(file);
}

long RegistryDeleteValue(RegKey key, const char* name)
{
    t_problem.clear();
    Handle h;
    if (!Lookup(key, &h))
        return Fail(kRegInvalidHandle);
    if (!(h.access & kKeySetValue))
        return Fail(kRegAccessDenied);
    std::string file;
    long r = LoadHive(&file);
    if (r != kRegOk)
        return r;
    winereg::KeySpan span;
    winereg::ValueSpan value;
    const winereg::KeyState state = winereg::FindKey(file, h.path, &span);
    if (state == winereg::KeyState::Missing)
        return Fail(kRegKeyDeleted);
    if (state != winereg::KeyState::Present || !winereg::FindValue(file, span, AnsiToUtf16(name), &value))
        return Fail(kRegNotFound);
    // The value's lines go with the line break that ends them.
    std::size_t end = value.end;
    if (end < file.size() && file[end] == '\r')
        ++end;
    if (end < file.size() && file[end] == '\n')
        ++end;
    file.erase(value.start, end - value.start);
    return StoreHive(file);
}

long RegistryClose(RegKey key)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (key == kRegLocalMachine)
        return kRegOk;
    return g_handles.erase(key) ? kRegOk : kRegInvalidHandle;
}

std::string RegistryProblem() { return t_problem; }

void SetRegistryThroughWineServer(bool through)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_throughServer = through;
}

}  // namespace plat
