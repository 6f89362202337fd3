// Cached per-directory indexes of ASCII-folded names for case-insensitive path lookup.
//
// Trusting an index: a directory's identity (device, inode) and its change times (mtime and
// ctime, nanoseconds) are its stamp; any entry created, removed or renamed in it moves both
// times, so an index whose stamp still matches the directory lists its names. The times come
// from a coarse clock (one timer tick on Linux, up to two seconds on some file systems), so
// a change made within the same tick as the scan that built the index, or as this layer's
// own last change, can leave the stamp as it was. Such an index is marked racy, and a racy
// index is scanned again once the window below has passed since its last scan: another
// process's change is seen within that window at worst, while a directory that keeps
// changing under this layer's own writes is rescanned at most once per window, not once
// per lookup. Own changes update the index in place and let the next check take the
// directory's new stamp without a scan.
#include "platform/posix/dirindex.h"

#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace plat {
namespace dirindex {
namespace {

// How long a change can hide behind an unchanged stamp: the coarsest timestamp step of the
// file systems a prefix lives on (FAT keeps two seconds).
constexpr std::int64_t kRacyWindowNs = 2000000000;
// Indexes kept at most; beyond that all are dropped and rebuilt on demand.
constexpr std::size_t kMaxIndexes = 4096;

std::int64_t Ns(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::int64_t Now(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return Ns(t);
}

struct Stamp
{
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;

    explicit Stamp(const struct stat& st)
        : dev(st.st_dev), ino(st.st_ino), mtime(Ns(st.st_mtim)), ctime(Ns(st.st_ctim))
    {
    }
    Stamp() = default;
    bool operator==(const Stamp& o) const
    {
        return dev == o.dev && ino == o.ino && mtime == o.mtime && ctime == o.ctime;
    }
    bool SameDirectory(const Stamp& o) const { return dev == o.dev && ino == o.ino; }
};

std::string Fold(const std::string& s)
{
    std::string f(s);
    for (char& c : f)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return f;
}

struct Index
{
    Stamp stamp;
    // Folded name -> the names on disk that fold to it, in the order first seen.
    std::unordered_map<std::string, std::vector<std::string>> names;
    bool ownChange = false;  // this layer changed the directory after the stamp was taken
    bool racy = false;       // a change may hide behind the stamp (see above)
    std::int64_t scannedAt = 0;

    void Add(const std::string& name)
    {
        std::vector<std::string>& v = names[Fold(name)];
        for (const std::string& n : v)
            if (n == name)
                return;
        v.push_back(name);
    }
    void Remove(const std::string& name)
    {
        auto it = names.find(Fold(name));
        if (it == names.end())
            return;
        std::vector<std::string>& v = it->second;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] == name) {
                v.erase(v.begin() + std::ptrdiff_t(i));
                break;
            }
        if (v.empty())
            names.erase(it);
    }
};

std::mutex g_lock;
std::unordered_map<std::string, Index> g_indexes;
std::size_t g_scans = 0;

std::string Key(const std::string& dir)
{
    std::size_t n = dir.size();
    while (n > 1 && dir[n - 1] == '/')
        --n;
    return n == 0 ? std::string("/") : dir.substr(0, n);
}

// Reads the directory's names; st is its stat before the scan and becomes the stamp.
bool Scan(const std::string& key, struct stat st, Index& x)
{
    for (int attempt = 0;; ++attempt) {
        DIR* d = opendir(key.c_str());
        if (!d)
            return false;
        ++g_scans;
        x.names.clear();
        while (dirent* e = readdir(d)) {
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
                continue;
            x.Add(n);
        }
        closedir(d);
        struct stat after;
        if (stat(key.c_str(), &after) != 0 || !S_ISDIR(after.st_mode))
            return false;
        // A directory that changed during the scan is read again; one that keeps changing
        // is taken as read, and its racy mark brings the next scan.
        bool stable = Stamp(after) == Stamp(st);
        st = after;
        if (stable || attempt == 2)
            break;
    }
    x.stamp = Stamp(st);
    x.ownChange = false;
    x.racy = Now(CLOCK_REALTIME) - x.stamp.mtime < kRacyWindowNs || Now(CLOCK_REALTIME) - x.stamp.ctime < kRacyWindowNs;
    x.scannedAt = Now(CLOCK_MONOTONIC);
    return true;
}

// The index of a directory, checked against the directory now; null when it cannot be read.
Index* Current(const std::string& key)
{
    struct stat st;
    if (stat(key.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        g_indexes.erase(key);
        return nullptr;
    }
    const Stamp now(st);
    auto it = g_indexes.find(key);
    bool scan = it == g_indexes.end();
    if (scan) {
        if (g_indexes.size() >= kMaxIndexes)
            g_indexes.clear();
        it = g_indexes.emplace(key, Index()).first;
    } else {
        Index& x = it->second;
        if (!(x.stamp == now)) {
            if (x.ownChange && x.stamp.SameDirectory(now)) {
                // The change is (at least) this layer's own, already in the index.
                x.stamp = now;
                x.racy = true;
            } else {
                scan = true;
            }
        } else if (x.racy && Now(CLOCK_MONOTONIC) - x.scannedAt >= kRacyWindowNs) {
            scan = true;
        }
        x.ownChange = false;
    }
    if (scan && !Scan(key, st, it->second)) {
        g_indexes.erase(it);
        return nullptr;
    }
    return &it->second;
}

// Splits a host path into its directory's key and its last component.
bool Split(const std::string& host, std::string& key, std::string& name)
{
    std::size_t n = host.size();
    while (n > 1 && host[n - 1] == '/')
        --n;
    std::size_t slash = host.rfind('/', n - 1);
    if (n == 0 || slash == std::string::npos || slash + 1 >= n)
        return false;
    key = Key(host.substr(0, slash));
    name = host.substr(slash + 1, n - slash - 1);
    return true;
}

// Applies a change this process made to the name "host" in its directory's index, if that
// directory has one; the index stays current without a new scan.
template <class Change>
void NoteOwnChange(const std::string& host, Change change)
{
    std::string key, name;
    if (!Split(host, key, name))
        return;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_indexes.find(key);
    if (it == g_indexes.end())
        return;
    change(it->second, name);
    it->second.ownChange = true;
}

}  // namespace

namespace {
std::string Lookup(const Index* x, const std::string& name)
{
    if (!x)
        return name;
    auto it = x->names.find(Fold(name));
    if (it == x->names.end())
        return name;
    for (const std::string& n : it->second)
        if (n == name)
            return name;
    return it->second.front();
}
}  // namespace

std::string Resolve(const std::string& dir, const std::string& name)
{
    std::lock_guard<std::mutex> g(g_lock);
    return Lookup(Current(Key(dir)), name);
}

std::string ResolveChecked(const std::string& dir, const std::string& name)
{
    std::lock_guard<std::mutex> g(g_lock);
    const std::string key = Key(dir);
    auto it = g_indexes.find(key);
    return Lookup(it != g_indexes.end() ? &it->second : Current(key), name);
}

void NoteCreated(const std::string& host)
{
    NoteOwnChange(host, [](Index& x, const std::string& name) { x.Add(name); });
}

void NoteRemoved(const std::string& host)
{
    NoteOwnChange(host, [](Index& x, const std::string& name) { x.Remove(name); });
}

void Clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_indexes.clear();
    g_scans = 0;
}

std::size_t ScanCount()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_scans;
}

}  // namespace dirindex
}  // namespace plat
