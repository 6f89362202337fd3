// Wine prefix discovery: the places launchers keep prefixes, and each prefix's uninstall entry.
#include "platform/wineprefixes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/codepage.h"
#include "platform/posix/winereg.h"
#include "platform/utf.h"

namespace plat {

namespace {

// Registry files of real prefixes are a few MiB; launcher files a few KiB.
constexpr off_t kMaxRegistryFile = off_t(256) << 20;
constexpr off_t kMaxConfigFile = off_t(1) << 20;
// Most names taken from one directory (compatdata of a large library holds hundreds).
constexpr std::size_t kMaxDirectoryNames = 20000;
// Deepest nesting of a libraryfolders.vdf that is still followed.
constexpr int kMaxVdfDepth = 64;

// Steam's own folders, the Flatpak sandbox's copies included.
const char* const kSteamRoots[] = {
    "$DATA/Steam",
    "~/.steam/steam",
    "~/.steam/root",
    "~/.var/app/com.valvesoftware.Steam/.local/share/Steam",
    "~/.var/app/com.valvesoftware.Steam/data/Steam",
    "~/.var/app/com.valvesoftware.Steam/.steam/steam",
};
// Folders whose .yml files describe Lutris games, one "prefix:" line each for Wine games.
const char* const kLutrisGameFiles[] = {
    "$CONFIG/lutris/games",
    "$DATA/lutris/games",
    "~/.var/app/net.lutris.Lutris/config/lutris/games",
    "~/.var/app/net.lutris.Lutris/data/lutris/games",
};
// Lutris installs each game, prefix and all, in a folder here unless told otherwise.
const char kLutrisGames[] = "~/Games";
// Bottles keeps one prefix per bottle, natively and in its Flatpak sandbox.
const char* const kBottles[] = {
    "$DATA/bottles/bottles",
    "~/.var/app/com.usebottles.bottles/data/bottles/bottles",
};

// Replaces a leading "~", "$DATA" or "$CONFIG" by the folder it stands for.
std::string Expand(const PrefixSearchRoots& r, const std::string& pattern)
{
    const std::string data = r.dataHome.empty() ? r.home + "/.local/share" : r.dataHome;
    const std::string config = r.configHome.empty() ? r.home + "/.config" : r.configHome;
    if (pattern.compare(0, 1, "~") == 0)
        return r.home + pattern.substr(1);
    if (pattern.compare(0, 5, "$DATA") == 0)
        return data + pattern.substr(5);
    if (pattern.compare(0, 7, "$CONFIG") == 0)
        return config + pattern.substr(7);
    return pattern;
}

bool ReadSmallFile(const std::string& path, off_t limit, std::string* out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
        close(fd);
        return false;
    }
    out->assign(std::size_t(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out->size()) {
        ssize_t n = read(fd, &(*out)[got], out->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    close(fd);
    out->resize(got);
    return true;
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDirectory(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (names.size() >= kMaxDirectoryNames)
            break;
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool IsDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Canonical(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// A string value of a key as UTF-8: the UTF-16LE data up to its first NUL.
bool StringValue(const std::string& file, const winereg::KeySpan& key, const char16_t* name, std::string* out)
{
    winereg::ValueSpan span;
    std::uint32_t type = 0;
    std::string bytes;
    if (!winereg::FindValue(file, key, name, &span) || !winereg::ParseData(file, span, &type, &bytes))
        return false;
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t u = char16_t(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (u == 0)
            break;
        units += u;
    }
    *out = Utf16ToUtf8(units);
    return true;
}

// The view of a 64-bit registry that a 32-bit program sees: Software\Wow6432Node\...
std::u16string Wow64Path(const std::u16string& path)
{
    const std::u16string software = u"Software\\";
    if (path.size() <= software.size() || !winereg::SameName(path.substr(0, software.size()), software))
        return path;
    const std::u16string rest = path.substr(software.size());
    const std::u16string first = rest.substr(0, rest.find(u'\\'));
    if (winereg::SameName(first, u"Wow6432Node") || winereg::SameName(first, u"Classes"))
        return path;
    return software + u"Wow6432Node\\" + rest;
}

// Collects prefixes in search order, each once (by its resolved path).
class Search
{
public:
    Search(const char* key, PrefixSearch* result) : m_key(key), m_result(result) {}

    void Place(const std::string& where) { m_result->searched.push_back(where); }

    void Candidate(const std::string& prefix, const std::string& origin)
    {
        if (!IsDir(prefix) || !m_seen.insert(Canonical(prefix)).second)
            return;
        FoundPrefix f;
        if (ReadPrefixEntry(prefix, m_key, &f)) {
            f.origin = origin;
            m_result->found.push_back(f);
        }
    }

    // Each subfolder of dir is a candidate.
    void Subfolders(const std::string& dir, const std::string& origin)
    {
        Place(dir + "/*");
        for (const std::string& name : ListDirectory(dir))
            Candidate(dir + "/" + name, origin);
    }

private:
    const char* m_key;
    PrefixSearch* m_result;
    std::set<std::string> m_seen;
};

void SearchSteam(const PrefixSearchRoots& roots, Search& s)
{
    std::vector<std::string> libraries;
    std::set<std::string> seen;
    auto add = [&](const std::string& lib) {
        if (!lib.empty() && lib[0] == '/' && IsDir(lib) && seen.insert(Canonical(lib)).second)
            libraries.push_back(lib);
    };
    for (const char* pattern : kSteamRoots) {
        const std::string root = Expand(roots, pattern);
        if (!IsDir(root))
            continue;
        add(root);
        for (const char* list : {"/steamapps/libraryfolders.vdf", "/config/libraryfolders.vdf"}) {
            std::string text;
            if (ReadSmallFile(root + list, kMaxConfigFile, &text))
                for (const std::string& lib : ParseSteamLibraries(text))
                    add(lib);
        }
    }
    for (const std::string& lib : libraries) {
        const std::string compat = lib + "/steamapps/compatdata";
        s.Place(compat + "/*/pfx");
        for (const std::string& app : ListDirectory(compat))
            s.Candidate(compat + "/" + app + "/pfx", "Steam app " + app);
    }
    if (libraries.empty()) {
        s.Place(Expand(roots, std::string(kSteamRoots[0]) + "/steamapps/compatdata/*/pfx"));
        s.Place(Expand(roots, std::string(kSteamRoots[3]) + "/steamapps/compatdata/*/pfx"));
    }
}

// The value of a "prefix:" line of a Lutris game file, quotes removed and "~" expanded.
std::string LutrisPrefix(const PrefixSearchRoots& roots, const std::string& yml)
{
    std::size_t at = 0;
    while (at < yml.size()) {
        std::size_t end = yml.find('\n', at);
        if (end == std::string::npos)
            end = yml.size();
        std::string line = yml.substr(at, end - at);
        at = end + 1;
        const std::size_t key = line.find_first_not_of(" \t");
        if (key == std::string::npos || line.compare(key, 7, "prefix:") != 0)
            continue;
        std::string v = line.substr(key + 7);
        v.erase(0, v.find_first_not_of(" \t"));
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
            v.pop_back();
        if (v.size() >= 2 && (v[0] == '\'' || v[0] == '"') && v.back() == v[0])
            v = v.substr(1, v.size() - 2);
        if (v.compare(0, 1, "~") == 0)
            v = roots.home + v.substr(1);
        return v;
    }
    return std::string();
}

void SearchLutris(const PrefixSearchRoots& roots, Search& s)
{
    for (const char* pattern : kLutrisGameFiles) {
        const std::string dir = Expand(roots, pattern);
        s.Place(dir + "/*.yml");
        for (const std::string& name : ListDirectory(dir)) {
            if (name.size() < 5 || name.compare(name.size() - 4, 4, ".yml") != 0)
                continue;
            std::string text;
            if (!ReadSmallFile(dir + "/" + name, kMaxConfigFile, &text))
                continue;
            const std::string prefix = LutrisPrefix(roots, text);
            if (!prefix.empty() && prefix[0] == '/')
                s.Candidate(prefix, "Lutris");
        }
    }
}

// Tokens of Steam's text key-value files: quoted strings with backslash escapes, bare
// words, braces; "//" starts a comment to the end of the line.
class VdfTokens
{
public:
    enum Kind
    {
        End,
        Open,
        Close,
        Text,
    };
    explicit VdfTokens(const std::string& s) : m_s(s) {}

    Kind Next(std::string* text)
    {
        for (;;) {
            while (m_at < m_s.size() && (m_s[m_at] == ' ' || m_s[m_at] == '\t' || m_s[m_at] == '\r' || m_s[m_at] == '\n'))
                ++m_at;
            if (m_s.compare(m_at, 2, "//") != 0)
                break;
            m_at = m_s.find('\n', m_at);
            if (m_at == std::string::npos)
                m_at = m_s.size();
        }
        if (m_at >= m_s.size())
            return End;
        const char c = m_s[m_at];
        if (c == '{' || c == '}') {
            ++m_at;
            return c == '{' ? Open : Close;
        }
        text->clear();
        if (c == '"') {
            for (++m_at; m_at < m_s.size() && m_s[m_at] != '"'; ++m_at) {
                char ch = m_s[m_at];
                if (ch == '\\' && m_at + 1 < m_s.size()) {
                    ch = m_s[++m_at];
                    ch = ch == 'n' ? '\n' : ch == 't' ? '\t' : ch;
                }
                *text += ch;
            }
            if (m_at < m_s.size())
                ++m_at;  // the closing quote
            return Text;
        }
        // A bare word ends at a space, brace or quote; any other byte (a NUL too) is part of it.
        static const char kEnds[] = " \t\r\n{}\"";
        do
            *text += m_s[m_at++];
        while (m_at < m_s.size() && !std::memchr(kEnds, m_s[m_at], sizeof kEnds - 1));
        return Text;
    }

private:
    const std::string& m_s;
    std::size_t m_at = 0;
};

bool IsNumber(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool SameAscii(const std::string& a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

}  // namespace

std::vector<std::string> ParseSteamLibraries(const std::string& vdf)
{
    std::vector<std::string> libraries;
    VdfTokens tokens(vdf);
    std::vector<std::string> path;  // keys of the open blocks
    std::string key, value;
    for (;;) {
        VdfTokens::Kind k = tokens.Next(&key);
        if (k == VdfTokens::End)
            break;
        if (k == VdfTokens::Close) {
            if (path.empty())
                break;
            path.pop_back();
            continue;
        }
        if (k == VdfTokens::Open) {  // a block without a key
            if (int(path.size()) >= kMaxVdfDepth)
                break;
            path.push_back(std::string());
            continue;
        }
        k = tokens.Next(&value);
        if (k == VdfTokens::End)
            break;
        if (k == VdfTokens::Open) {
            if (int(path.size()) >= kMaxVdfDepth)
                break;
            path.push_back(key);
            continue;
        }
        if (k == VdfTokens::Close) {
            if (path.empty())
                break;
            path.pop_back();
            continue;
        }
        // A key with a text value. Current form: libraryfolders / N / path.
        // Older form: LibraryFolders / N holding the path itself.
        const bool inRoot = !path.empty() && SameAscii(path[0], "libraryfolders");
        if (inRoot && path.size() == 2 && IsNumber(path[1]) && SameAscii(key, "path"))
            libraries.push_back(value);
        else if (inRoot && path.size() == 1 && IsNumber(key))
            libraries.push_back(value);
    }
    return libraries;
}

bool ReadPrefixEntry(const std::string& prefix, const char* key, FoundPrefix* out)
{
    std::string file;
    if (!key || !ReadSmallFile(prefix + "/system.reg", kMaxRegistryFile, &file))
        return false;
    std::u16string path = AnsiToUtf16(key);
    while (!path.empty() && path[0] == u'\\')
        path.erase(0, 1);
    winereg::KeySpan span;
    const std::u16string wow = winereg::IsWin64(file) ? Wow64Path(path) : path;
    const std::u16string& chosen =
        (wow != path && winereg::FindKey(file, wow, &span) != winereg::KeyState::Missing) ? wow : path;
    if (winereg::FindKey(file, chosen, &span) != winereg::KeyState::Present)
        return false;
    FoundPrefix f;
    f.path = prefix;
    if (!StringValue(file, span, u"InstallLocation", &f.installLocation) || f.installLocation.empty())
        return false;
    StringValue(file, span, u"DisplayVersion", &f.displayVersion);
    *out = f;
    return true;
}

PrefixSearch FindWinePrefixes(const PrefixSearchRoots& roots, const char* key)
{
    PrefixSearch result;
    Search s(key, &result);
    const std::string wine = Expand(roots, "~/.wine");
    s.Place(wine);
    s.Candidate(wine, "Wine");
    s.Subfolders(Expand(roots, "$DATA/wineprefixes"), "wineprefixes");
    SearchSteam(roots, s);
    SearchLutris(roots, s);
    s.Subfolders(Expand(roots, kLutrisGames), "Lutris");
    for (const char* bottles : kBottles)
        s.Subfolders(Expand(roots, bottles), "Bottles");
    return result;
}

}  // namespace plat
