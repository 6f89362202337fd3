// Files, directories and the console of the host system, for tools that work on the user's
// own folders. Paths here are host paths in UTF-8, used exactly as given: unlike the paths of
// platform/file.h they are never Wine-prefix paths (no drive letters mapped, no
// case-insensitive matching, no '\' as a separator on POSIX systems).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"  // kSeekBegin, kSeekCurrent, kSeekEnd

namespace plat {
namespace host {

typedef std::intptr_t Handle;
const Handle kInvalid = -1;

// Why the last failed call of this thread failed.
enum class Error
{
    None,
    Exists,          // the name is taken
    NotADirectory,   // a directory was wanted and the name is something else, or a link
    Other,
};
Error LastError();
// The system's own words for the last failure of this thread ("Permission denied").
std::string LastErrorText();

enum class Kind
{
    File,
    Directory,
    Other,  // device, pipe, socket, or a link that leads nowhere
};

struct Info
{
    Kind kind = Kind::Other;
    bool link = false;            // the name itself is a symbolic link
    std::uint64_t size = 0;
    std::int64_t modified = 0;    // seconds since 1970-01-01 UTC
    std::uint64_t device = 0;     // with inode: the same pair means the same file
    std::uint64_t inode = 0;
};

// What path names, following a symbolic link to what it leads to (link says whether the
// name was one). False when the name does not exist or cannot be examined.
bool GetInfo(const std::string& path, Info* info);
// The names in the directory, in the system's order, without "." and "..".
bool ListDirectory(const std::string& path, std::vector<std::string>* names);
// Makes the directory and any missing parents; true when it exists as a directory afterwards.
bool MakeDirectories(const std::string& path);

// An existing file opened for reading.
Handle OpenRead(const std::string& path);
// Bytes transferred go to *done (0 on failure); a read of 0 bytes at the end succeeds.
bool Read(Handle h, void* buf, std::uint32_t n, std::uint32_t* done);
// Writes all n bytes or fails.
bool WriteAll(Handle h, const void* buf, std::uint32_t n);
bool Seek(Handle h, std::int64_t offset, std::uint32_t origin, std::uint64_t* pos);  // origin as plat::kSeek*
bool GetSize(Handle h, std::uint64_t* size);
// Closes the handle; false when data written through it may not have reached the file.
bool Close(Handle h);

// A directory opened by path (a link to a directory is followed), as the base of the
// calls below, which name entries inside it and never follow a link there.
Handle OpenDirectory(const std::string& path);
// Makes the directory name inside dir; Exists when the name is taken.
bool MakeDirectoryAt(Handle dir, const std::string& name);
// Opens the directory name inside dir; NotADirectory when it is a file or a symbolic link.
Handle OpenDirectoryAt(Handle dir, const std::string& name);
// Creates a new file name inside dir for writing; Exists when the name is taken (a link too).
Handle CreateNewAt(Handle dir, const std::string& name);
// Renames from over to inside dir in one step (a link at `to` is itself replaced).
bool ReplaceAt(Handle dir, const std::string& from, const std::string& to);
bool RemoveAt(Handle dir, const std::string& name);

// Sets the access and modification times of an open file or directory to the given seconds
// since 1970-01-01 UTC.
bool SetTime(Handle h, std::int64_t unixSeconds);

// A number that tells this process from others running at the same time.
std::uint32_t ProcessId();

// True when standard input (error) is a terminal or console.
bool StdinIsConsole();
bool StderrIsConsole();
// One line typed on the console, with echo off when standard input is one (the line end is
// still shown); the line end is not part of line. False at the end of input with nothing read.
bool ReadLineHidden(std::string& line);

}  // namespace host
}  // namespace plat
