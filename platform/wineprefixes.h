// Finding the Wine prefixes of a user (plain Wine, Steam, Lutris, Bottles) that hold a given
// uninstall entry, by reading their registry files only; Wine itself is never started.
#pragma once

#ifndef _WIN32

#include <string>
#include <vector>

namespace plat {

// Where the search starts. dataHome empty means home + "/.local/share"
// (the XDG data directory); configHome empty means home + "/.config".
struct PrefixSearchRoots
{
    std::string home;
    std::string dataHome;
    std::string configHome;
};

// A prefix whose registry holds the entry with a non-empty InstallLocation.
// Texts are UTF-8.
struct FoundPrefix
{
    std::string path;             // the prefix directory (the one holding system.reg)
    std::string origin;           // "Wine", "Steam app 1234", "Lutris", "Bottles", ...
    std::string installLocation;  // as stored, a Windows path
    std::string displayVersion;   // empty when the entry has none
};

struct PrefixSearch
{
    std::vector<std::string> searched;  // the places looked at, for a message; '*' stands for any name
    std::vector<FoundPrefix> found;     // in search order, each prefix once
};

// Searches ~/.wine, the data directory's wineprefixes/*, every Steam library's
// steamapps/compatdata/*/pfx (libraries from libraryfolders.vdf of the native and Flatpak
// Steam roots), Lutris's game prefixes (its game files and ~/Games/*) and Bottles' bottles.
// key is the entry's path under HKEY_LOCAL_MACHINE in code page 932.
PrefixSearch FindWinePrefixes(const PrefixSearchRoots& roots, const char* key);

// Reads the entry from one prefix's system.reg; false when the file cannot be read or the
// entry has no non-empty InstallLocation. A 64-bit prefix is looked up where a 32-bit
// program sees the key first, as the registry calls do.
bool ReadPrefixEntry(const std::string& prefix, const char* key, FoundPrefix* out);

// The library folders listed in the text of a Steam libraryfolders.vdf file, in the current
// form ("libraryfolders" { "0" { "path" "..." } }) and the older one ("LibraryFolders"
// { "1" "..." }).
std::vector<std::string> ParseSteamLibraries(const std::string& vdf);

}  // namespace plat

#endif
