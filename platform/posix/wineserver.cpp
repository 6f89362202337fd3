// Detects a running wine server for a prefix without talking to it.
//
// A server keeps its socket and a lock file in a directory named after the prefix's
// device and inode, "server-<dev hex>-<inode hex>", under /tmp/.wine-<uid> (or, with
// Debian's packaging, under the temporary directory named in the prefix's "wineserver"
// file). The server holds a POSIX record lock on "lock" for its whole life, which is
// what is tested here; a socket without a readable lock file also counts as running.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/registry.h"
#include "platform/utf.h"

extern char** environ;

namespace plat {

namespace {

bool ServerDirInUse(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const std::string lock = dir + "/lock";
    int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        const bool asked = fcntl(fd, F_GETLK, &fl) == 0;
        close(fd);
        if (asked)
            return fl.l_type != F_UNLCK;
    }
    return stat((dir + "/socket").c_str(), &st) == 0;
}

// Runs wine with args (UTF-8) in prefix and waits for it; its exit status, -1 when no wine
// program could be started. Output goes to /dev/null; the locale is UTF-8 so that wine reads
// the arguments as UTF-8 whatever the caller's locale.
int RunWine(const std::string& prefix, const std::vector<std::string>& args)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "WINEPREFIX=", 11) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0 &&
            std::strncmp(*e, "WINEDEBUG=", 10) != 0)
            env.push_back(*e);
    env.push_back("WINEPREFIX=" + prefix);
    env.push_back("LC_ALL=C.UTF-8");
    env.push_back("WINEDEBUG=-all");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int status = -1;
    // Debian keeps wine64 outside PATH.
    for (const char* program : {"wine", "wine64", "/usr/lib/wine/wine64"}) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (std::string& a : argv)
            argp.push_back(&a[0]);
        argp.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, program, &actions, nullptr, argp.data(), envp.data()) != 0)
            continue;
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        break;
    }
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

}  // namespace

bool WineRegSetString(const std::string& prefix, const std::u16string& key, const std::u16string& name,
                      const std::u16string& value, std::string* why)
{
    if (FaultHit(FaultOp::RegistryWrite)) {
        *why = "wine reg could not be run";
        return false;
    }
    std::vector<std::string> args{"reg", "add", "HKLM\\" + Utf16ToUtf8(key)};
    if (name.empty()) {
        args.push_back("/ve");
    } else {
        args.push_back("/v");
        args.push_back(Utf16ToUtf8(name));
    }
    for (const char* a : {"/t", "REG_SZ", "/d"})
        args.push_back(a);
    args.push_back(Utf16ToUtf8(value));
    args.push_back("/f");
    const int status = RunWine(prefix, args);
    if (status == 0)
        return true;
    *why = status < 0 ? "no wine program was found to change the registry through the running server"
                      : "wine reg add failed (exit status " + std::to_string(status) + ")";
    return false;
}

bool WineServerRunning(const std::string& prefix)
{
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0)
        return false;
    char name[64];
    std::snprintf(name, sizeof name, "/server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));

    std::vector<std::string> roots;
    roots.push_back("/tmp/.wine-" + std::to_string(getuid()));
    std::ifstream marker(prefix + "/wineserver");
    std::string tmpName;
    if (marker && std::getline(marker, tmpName) && !tmpName.empty() && tmpName.find("..") == std::string::npos) {
        if (tmpName[0] == '/') {
            roots.push_back(tmpName);
        } else {
            const char* tmp = std::getenv("TMPDIR");
            if (tmp && *tmp)
                roots.push_back(std::string(tmp) + "/" + tmpName);
            roots.push_back("/tmp/" + tmpName);
        }
    }
    for (const std::string& root : roots)
        if (ServerDirInUse(root + name))
            return true;
    return false;
}

}  // namespace plat
