// Case-insensitive name lookup in host directories through a cached index per directory.
//
// Windows matches path components without regard to ASCII case; a case-sensitive host file
// system needs a directory scan to find such a match. Each directory is scanned once; the
// index of its names (keyed by the ASCII-folded name) is kept right by the file layer's own
// creates, renames and removes and is checked against the directory's identity and change
// times on every use, so a change made by another process is seen. All functions are
// thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace plat {
namespace dirindex {

// What a directory's index says of a name: nothing (the directory has no index because it
// cannot be read), or whether one of its entries matches the name in any ASCII case, as of
// the directory's last check. An absent answer saves a stat of a name that does not exist;
// callers that act on it create exclusively and move without replacing, so that a name
// another process made meanwhile fails the step instead of being overwritten.
enum class Listed
{
    Unknown,
    Absent,
    Present,
};

// The name in host directory `dir` that `name` stands for: `name` itself when it exists as
// written, else an entry that differs only in ASCII case, else `name` (a new file keeps the
// name as written). `dir` is a host path; "" stands for the root. *listed (when given) gets
// what the index says of the name.
std::string Resolve(const std::string& dir, const std::string& name, Listed* listed = nullptr);
// As Resolve, for a directory that Resolve has checked earlier in the caller's current
// operation (one pass over many paths): its index is used without asking the directory for
// its times again. A directory without an index is checked as Resolve does.
std::string ResolveChecked(const std::string& dir, const std::string& name, Listed* listed = nullptr);

// Tells the index that this layer created (or replaced) `host` / removed it. The next use
// of the directory then accepts the directory's new change times without a rescan.
void NoteCreated(const std::string& host);
void NoteRemoved(const std::string& host);

// Forgets every index (tests; or after the caller changed directories by other means).
void Clear();

// Counters for tests and benchmarks: full directory scans since the last Clear.
std::size_t ScanCount();

}  // namespace dirindex
}  // namespace plat
