// The Wine path world of the POSIX file layer: the prefix, drive letters through its
// dosdevices, Windows-style path parsing and the case-insensitive resolution to host paths,
// with the held directory descriptors and the memo of resolved directories that operations
// over many paths (and batches) reuse. Private to platform/posix.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/posix/dirindex.h"

namespace plat {
namespace winepath {

// Host path `dir` + '/' + `name` (no second '/' after a directory that ends in one).
std::string Join(const std::string& dir, const std::string& name);

// Descriptors of host directories held for one operation: a call on a file of such a
// directory walks only the file's name from the descriptor, not the whole host path (the
// prefix's directories and its drive link) once more for every file.
class DirHandles
{
public:
    DirHandles() = default;
    DirHandles(const DirHandles&) = delete;
    DirHandles& operator=(const DirHandles&) = delete;
    DirHandles(DirHandles&& o) noexcept { m_fds.swap(o.m_fds); }
    DirHandles& operator=(DirHandles&& o) noexcept
    {
        Clear();
        m_fds.swap(o.m_fds);
        return *this;
    }
    ~DirHandles() { Clear(); }

    // How an *at call reaches host path `host`: a descriptor of its directory and its last
    // name, or the current directory's stand-in and the whole path (a directory that cannot
    // be opened, or a path without a directory part).
    struct At
    {
        int dir;
        const char* name;
    };
    At Reach(const std::string& host);
    // Lets go of the directories at host path `host` and below it (renamed or removed).
    void Forget(const std::string& host);
    void Clear();

private:
    static constexpr std::size_t kMaxHeld = 64;
    std::unordered_map<std::string, int> m_fds;  // -1: cannot be opened, reached by path
};

// Host directories already resolved within one operation, by drive root and Windows
// directory, and the host directories whose index was checked in it: an operation over many
// paths in one directory resolves it, and asks it for its times, once.
struct DirMemo
{
    DirHandles handles;
    std::unordered_map<std::string, std::string> dirs;
    std::unordered_set<std::string> checked;
    // The same by the directory's text as the caller wrote it (ASCII drive paths only), which
    // spares parsing the path again for every file of a directory; valid for one prefix.
    std::unordered_map<std::string, std::string> written;
    unsigned writtenFor = 0;
    std::string text;  // the key looked up in written, kept for its buffer

    // The host path of `name` in host directory `dir`, matched without regard to ASCII case
    // when the exact name does not exist; *listed (when given) gets what the directory's
    // index says of the name.
    std::string Child(const std::string& dir, const std::string& name, dirindex::Listed* listed = nullptr)
    {
        return Join(dir, ChildName(dir, name, listed));
    }
    // The same, the name alone (the name itself where the directory lists no match).
    std::string ChildName(const std::string& dir, const std::string& name, dirindex::Listed* listed = nullptr)
    {
        if (checked.count(dir))
            return dirindex::ResolveChecked(dir, name, listed);
        checked.insert(dir);
        return dirindex::Resolve(dir, name, listed);
    }
};

// The host path of a narrow Windows-style path (see HostPath), with the directories it
// passes through looked up in memo when one is given. With leaf non-null and a path of at
// least one component, the last component is not resolved: the result is its directory's
// host path and *leaf gets the component as written.
std::string ResolveHostPath(const char* path, DirMemo* memo, std::string* leaf = nullptr);

// The prefix that stands for the Windows world: the one set, else WINEPREFIX, else ~/.wine.
void SetPrefix(const std::string& prefix);
std::string Prefix();

// While a batch is in force (they nest) every resolution shares one memo, and the files
// opened in its directories are reached through held descriptors of those directories;
// the end of the outermost forgets everything.
void BeginBatch();
void EndBatch();

// The host (UTF-8) path of a narrow Windows-style path: drive letters through the prefix's
// dosdevices, '\' and '/' both separating, "." and ".." resolved, each component matched
// without regard to ASCII case where it does not exist as written (a missing last component
// is kept as written). Relative to the working directory unless it starts with a drive or
// a separator.
std::string HostPath(const char* path);
// The absolute narrow form of a path, as Windows writes it: a drive path from its text
// alone, any other as its host path.
std::string FullPath(const char* path);
// Whether drive `letter` stands in the prefix (as a directory through dosdevices).
bool HasDrive(char letter);

// open(2) of a host path; within a batch through the held descriptor of its directory.
int OpenHost(const std::string& host, int flags);

// This layer renamed or removed host path `host`: the batch in force forgets it and
// everything below it (a directory renamed away must not be resolved to its old place).
void Forget(const std::string& host);
// This layer made a directory: the batch in force forgets everything (a directory that was
// resolved as missing may now stand under another case).
void ForgetAll();

}  // namespace winepath
}  // namespace plat
