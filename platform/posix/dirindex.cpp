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
#include <cstring>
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

char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// FNV-1a of the folded name.
std::uint32_t FoldedHash(const char* p, std::size_t n)
{
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ std::uint8_t(FoldChar(p[i]))) * 16777619u;
    return h;
}

bool FoldedEqual(const char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (FoldChar(a[i]) != FoldChar(b[i]))
            return false;
    return true;
}

// The names of one directory keyed by their ASCII-folded form: one open-addressing table of
// slots over a list of entries whose bytes live in one arena. Names that fold alike (on a
// case-sensitive file system "a.txt" and "A.TXT" can both exist) form a chain in the order
// first seen, headed from one slot; most names have no such twin and cost one entry.
class NameTable
{
public:
    void Clear()
    {
        m_arena.clear();
        m_entries.clear();
        m_slots.clear();
        m_used = m_live = 0;
    }

    void Add(const char* p, std::size_t n)
    {
        if (n > kMaxName)
            return;  // longer than any file name; such a name is resolved as written
        const std::uint32_t h = FoldedHash(p, n);
        std::size_t slot = FindSlot(p, n, h);
        if (slot != kNoSlot) {
            std::uint32_t e = m_slots[slot];
            for (;; e = m_entries[e].next) {
                if (Exact(e, p, n))
                    return;
                if (m_entries[e].next == kNone)
                    break;
            }
            m_entries[e].next = NewEntry(p, n, h);
            return;
        }
        if ((m_used + 1) * 2 > m_slots.size())
            Rebuild();
        Place(NewEntry(p, n, h));
    }

    void Remove(const char* p, std::size_t n)
    {
        const std::size_t slot = n > kMaxName ? kNoSlot : FindSlot(p, n, FoldedHash(p, n));
        if (slot == kNoSlot)
            return;
        std::uint32_t* link = &m_slots[slot];
        while (*link != kNone && !Exact(*link, p, n))
            link = &m_entries[*link].next;
        if (*link == kNone)
            return;
        Entry& e = m_entries[*link];
        *link = e.next;
        if (m_slots[slot] == kNone)
            m_slots[slot] = kGone;  // the chain is empty: probes go on past this slot
        e.live = false;
        --m_live;
        // Dead entries and their bytes are dropped once they outnumber the live ones.
        if (m_entries.size() > 64 && m_entries.size() > 2 * m_live)
            Rebuild();
    }

    // The name that `p` stands for: itself when listed as written, else the first listed
    // name that folds alike; null when none does.
    const char* Find(const char* p, std::size_t n, std::size_t* length) const
    {
        const std::size_t slot = n > kMaxName ? kNoSlot : FindSlot(p, n, FoldedHash(p, n));
        if (slot == kNoSlot)
            return nullptr;
        const std::uint32_t head = m_slots[slot];
        for (std::uint32_t e = head; e != kNone; e = m_entries[e].next)
            if (Exact(e, p, n))
                return p;
        *length = m_entries[head].length;
        return m_arena.data() + m_entries[head].offset;
    }

private:
    struct Entry
    {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t hash;
        std::uint32_t next;  // the next name that folds alike, or kNone
        bool live;
    };
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;   // empty slot; end of a chain
    static constexpr std::uint32_t kGone = 0xFFFFFFFE;   // slot whose names were all removed
    static constexpr std::size_t kNoSlot = ~std::size_t(0);
    static constexpr std::size_t kMaxName = 4096;

    bool Exact(std::uint32_t e, const char* p, std::size_t n) const
    {
        const Entry& x = m_entries[e];
        return x.length == n && std::memcmp(m_arena.data() + x.offset, p, n) == 0;
    }

    std::size_t FindSlot(const char* p, std::size_t n, std::uint32_t h) const
    {
        if (m_slots.empty())
            return kNoSlot;
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint32_t e = m_slots[i];
            if (e == kNone)
                return kNoSlot;
            if (e != kGone) {
                const Entry& x = m_entries[e];
                if (x.hash == h && x.length == n && FoldedEqual(m_arena.data() + x.offset, p, n))
                    return i;
            }
        }
    }

    std::uint32_t NewEntry(const char* p, std::size_t n, std::uint32_t h)
    {
        m_entries.push_back(Entry{std::uint32_t(m_arena.size()), std::uint32_t(n), h, kNone, true});
        m_arena.append(p, n);
        ++m_live;
        return std::uint32_t(m_entries.size() - 1);
    }

    // Puts the head of a new chain in the first free slot of its probe sequence (the
    // table is at most half full, so there is one).
    void Place(std::uint32_t e)
    {
        const std::size_t mask = m_slots.size() - 1;
        std::size_t i = m_entries[e].hash & mask;
        while (m_slots[i] != kNone && m_slots[i] != kGone)
            i = (i + 1) & mask;
        if (m_slots[i] == kNone)
            ++m_used;
        m_slots[i] = e;
    }

    // Makes the table anew from the live entries, in their order (which keeps each chain's
    // order), with room for twice as many as there are.
    void Rebuild()
    {
        std::string arena;
        std::vector<Entry> entries;
        arena.swap(m_arena);
        entries.swap(m_entries);
        std::size_t size = 16;
        while (size < 4 * (m_live + 1))
            size *= 2;
        m_slots.assign(size, kNone);
        m_entries.reserve(m_live + 1);
        m_used = m_live = 0;
        for (const Entry& x : entries) {
            if (!x.live)
                continue;
            const char* p = arena.data() + x.offset;
            const std::size_t slot = FindSlot(p, x.length, x.hash);
            if (slot == kNoSlot) {
                Place(NewEntry(p, x.length, x.hash));
            } else {
                std::uint32_t e = m_slots[slot];
                while (m_entries[e].next != kNone)
                    e = m_entries[e].next;
                m_entries[e].next = NewEntry(p, x.length, x.hash);
            }
        }
    }

    std::string m_arena;
    std::vector<Entry> m_entries;
    std::vector<std::uint32_t> m_slots;  // chain heads (entry numbers), kNone or kGone
    std::size_t m_used = 0;              // slots that are not kNone
    std::size_t m_live = 0;
};

struct Index
{
    Stamp stamp;
    NameTable names;
    bool ownChange = false;  // this layer changed the directory after the stamp was taken
    bool racy = false;       // a change may hide behind the stamp (see above)
    std::int64_t scannedAt = 0;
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
        x.names.Clear();
        while (dirent* e = readdir(d)) {
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
                continue;
            x.names.Add(n, std::strlen(n));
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
    // The directory's key as Key gives it: trailing separators off, "/" for the root.
    std::size_t k = slash;
    while (k > 1 && host[k - 1] == '/')
        --k;
    if (k == 0)
        key.assign(1, '/');
    else
        key.assign(host, 0, k);
    name.assign(host, slash + 1, n - slash - 1);
    return true;
}

// Applies a change this process made to the name "host" in its directory's index, if that
// directory has one; the index stays current without a new scan.
template <class Change>
void NoteOwnChange(const std::string& host, Change change)
{
    // One pair of buffers serves every call (under the lock): a create per file then costs
    // no allocation for the directory's key and the name.
    static std::string key, name;
    std::lock_guard<std::mutex> g(g_lock);
    if (!Split(host, key, name))
        return;
    auto it = g_indexes.find(key);
    if (it == g_indexes.end())
        return;
    change(it->second, name);
    it->second.ownChange = true;
}

}  // namespace

namespace {
std::string Lookup(const Index* x, const std::string& name, Listed* listed)
{
    std::size_t length = 0;
    const char* found = x ? x->names.Find(name.data(), name.size(), &length) : nullptr;
    if (listed)
        *listed = !x ? Listed::Unknown : found ? Listed::Present : Listed::Absent;
    if (!found || found == name.data())
        return name;
    return std::string(found, length);
}
}  // namespace

std::string Resolve(const std::string& dir, const std::string& name, Listed* listed)
{
    std::lock_guard<std::mutex> g(g_lock);
    return Lookup(Current(Key(dir)), name, listed);
}

std::string ResolveChecked(const std::string& dir, const std::string& name, Listed* listed)
{
    std::lock_guard<std::mutex> g(g_lock);
    // A directory written without a trailing separator is its own key: no copy.
    if (!dir.empty() && (dir.size() == 1 || dir.back() != '/')) {
        auto it = g_indexes.find(dir);
        return Lookup(it != g_indexes.end() ? &it->second : Current(dir), name, listed);
    }
    const std::string key = Key(dir);
    auto it = g_indexes.find(key);
    return Lookup(it != g_indexes.end() ? &it->second : Current(key), name, listed);
}

void NoteCreated(const std::string& host)
{
    NoteOwnChange(host, [](Index& x, const std::string& name) { x.names.Add(name.data(), name.size()); });
}

void NoteRemoved(const std::string& host)
{
    NoteOwnChange(host, [](Index& x, const std::string& name) { x.names.Remove(name.data(), name.size()); });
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
