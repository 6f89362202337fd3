// Detects a running wine server for a prefix without talking to it.
//
// A server keeps its socket and a lock file in a directory named after the prefix's
// device and inode, "server-<dev hex>-<inode hex>", under /tmp/.wine-<uid> (or, with
// Debian's packaging, under the temporary directory named in the prefix's "wineserver"
// file). The server holds a POSIX record lock on "lock" for its whole life, which is
// what is tested here; a socket without a readable lock file also counts as running.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"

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

}  // namespace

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
