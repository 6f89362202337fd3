// Which processes hold files open, read from /proc: each process's open descriptors and
// mapped files (a Wine program maps its .exe and DLLs), and its environment for the Wine
// prefix it runs in.
#include "platform/openfiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "platform/codepage.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/utf.h"

namespace plat {
namespace {

typedef std::pair<std::uint64_t, std::uint64_t> FileId;  // device, inode

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Narrow(const std::string& utf8)
{
    const std::u16string w = Utf8ToUtf16(utf8);
    if (w.empty())
        return std::string();
    const int n = WideToAnsi(w.data(), int(w.size()), nullptr, 0);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideToAnsi(w.data(), int(w.size()), &out[0], n);
    return out;
}

// A Windows path as Wine gives a program's first argument: "C:\Game\game.exe".
bool IsWindowsPath(const std::string& s)
{
    return s.size() > 3 && ((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z') && s[1] == ':' && s[2] == '\\';
}

// The first argument of a process (empty when it cannot be read).
std::string FirstArgument(const std::string& pid)
{
    const std::string cmdline = ReadWhole("/proc/" + pid + "/cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}

// What the user knows the process as: a Wine program's Windows path, else its command name.
std::string ProgramName(const std::string& pid)
{
    const std::string arg = FirstArgument(pid);
    if (IsWindowsPath(arg))
        return arg;
    std::string comm = ReadWhole("/proc/" + pid + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
        comm.pop_back();
    return comm.empty() ? arg : comm;
}

// The processes other than this one, by their /proc names.
bool ListProcesses(std::vector<std::string>& pids)
{
    DIR* d = opendir("/proc");
    if (!d)
        return false;
    const std::string self = std::to_string(getpid());
    while (const dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (!*n || std::strspn(n, "0123456789") != std::strlen(n) || self == n)
            continue;
        pids.push_back(n);
    }
    closedir(d);
    return true;
}

// Adds the files among wanted that process pid holds open or has mapped.
void HeldBy(const std::string& pid, const std::map<FileId, std::vector<std::size_t>>& wanted, std::set<std::size_t>& held)
{
    const std::string fdDir = "/proc/" + pid + "/fd";
    if (DIR* d = opendir(fdDir.c_str())) {  // another user's process cannot be looked into
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            struct stat st;
            if (stat((fdDir + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            const auto it = wanted.find(FileId(st.st_dev, st.st_ino));
            if (it != wanted.end())
                held.insert(it->second.begin(), it->second.end());
        }
        closedir(d);
    }
    // "address perms offset major:minor inode path", device numbers in hexadecimal.
    std::ifstream maps("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) != 3 || inode == 0)
            continue;
        const auto it = wanted.find(FileId(makedev(major, minor), inode));
        if (it != wanted.end())
            held.insert(it->second.begin(), it->second.end());
    }
}

// The identity of a host directory, false when it is not there.
bool IdOf(const std::string& host, FileId* id)
{
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0)
        return false;
    *id = FileId(st.st_dev, st.st_ino);
    return true;
}

}  // namespace

QSLStatus FindFileHolders(const std::vector<std::string>& paths, std::vector<FileHolder>& holders)
{
    if (FaultHit(FaultOp::FileHolders))
        return 1;
    std::map<FileId, std::vector<std::size_t>> wanted;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st;
        const std::string host = HostPath(paths[i].c_str());
        if (!host.empty() && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            wanted[FileId(st.st_dev, st.st_ino)].push_back(i);
    }
    if (wanted.empty())
        return 0;
    std::vector<std::string> pids;
    if (!ListProcesses(pids))
        return 1;
    std::vector<std::vector<std::pair<std::uint32_t, std::string>>> byPath(paths.size());
    for (const std::string& pid : pids) {
        std::set<std::size_t> held;
        HeldBy(pid, wanted, held);
        if (held.empty())
            continue;
        const std::string program = Narrow(ProgramName(pid));
        for (std::size_t i : held)
            byPath[i].emplace_back(std::uint32_t(std::strtoul(pid.c_str(), nullptr, 10)), program);
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
        for (const auto& p : byPath[i]) {
            FileHolder h;
            h.path = paths[i];
            h.pid = p.first;
            h.program = p.second;
            holders.push_back(std::move(h));
        }
    return 0;
}

QSLStatus FindWinePrograms(const std::string& prefix, std::vector<FileHolder>& programs)
{
    if (FaultHit(FaultOp::FileHolders))
        return 1;
    FileId want;
    if (!IdOf(prefix, &want))
        return 0;
    std::vector<std::string> pids;
    if (!ListProcesses(pids))
        return 1;
    for (const std::string& pid : pids) {
        const std::string arg = FirstArgument(pid);
        if (!IsWindowsPath(arg))
            continue;  // not a Windows program (the wine server itself included)
        // Its prefix: WINEPREFIX of its environment, else ~/.wine of its HOME.
        const std::string env = ReadWhole("/proc/" + pid + "/environ");
        std::string winePrefix, home;
        for (std::size_t at = 0; at < env.size();) {
            std::size_t end = env.find('\0', at);
            if (end == std::string::npos)
                end = env.size();
            const std::string var = env.substr(at, end - at);
            if (var.compare(0, 11, "WINEPREFIX=") == 0)
                winePrefix = var.substr(11);
            else if (var.compare(0, 5, "HOME=") == 0)
                home = var.substr(5);
            at = end + 1;
        }
        if (winePrefix.empty() && !home.empty())
            winePrefix = home + "/.wine";
        FileId id;
        if (!IdOf(winePrefix, &id) || id != want)
            continue;
        FileHolder p;
        p.pid = std::uint32_t(std::strtoul(pid.c_str(), nullptr, 10));
        p.program = Narrow(arg);
        programs.push_back(std::move(p));
    }
    return 0;
}

}  // namespace plat
