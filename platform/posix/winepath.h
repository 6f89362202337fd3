// The Wine path world of the POSIX file layer: the prefix, drive letters through its
// dosdevices, Windows-style path parsing and the case-insensitive resolution to host paths,
// with the held directory descriptors and the memo of resolved directories that operations
// over many paths (and PathBatch) reuse. Private to platform/posix.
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
