// Which programs hold files open: asked before a patch replaces them, so that a running game
// is named instead of having its files changed under it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The kit's status type (kit/status.h says the same; the platform layer sits below the kit):
// 0 success, non-zero failure.
typedef std::uintptr_t QSLStatus;

namespace plat {

// One program holding one file. pid 0 and an empty program when the system could tell that
// the file is in use but not by whom.
struct FileHolder
{
    std::string path;     // the path as asked for (narrow, code page 932)
    std::uint32_t pid = 0;
    std::string program;  // narrow: a Windows program's name (game.exe), else the command name
};

// Adds to holders every program other than this one that holds one of paths (narrow
// Windows-style paths, as for plat::FileOpen) open, in the order of paths; a path that does
// not exist is held by no one. On POSIX these are the open descriptors and mapped files of
// every process this user may look at (/proc), a Wine program named by its Windows
// program; on Windows a file that cannot be opened without sharing, named by the Restart
// Manager where it can tell. Non-zero when the search itself failed (holders may then be
// incomplete).
QSLStatus FindFileHolders(const std::vector<std::string>& paths, std::vector<FileHolder>& holders);

#ifndef _WIN32
// The Windows programs running in a Wine prefix (host path): the processes of this user
// whose WINEPREFIX (or, without one, ~/.wine) is that directory. path stays empty.
QSLStatus FindWinePrograms(const std::string& prefix, std::vector<FileHolder>& programs);
#endif

}  // namespace plat
